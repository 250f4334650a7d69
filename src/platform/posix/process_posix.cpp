#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/env.h"
#include "platform/posix/capture.h"
#include "platform/posix/guardian.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

namespace {

std::string errText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Puts back the default reaction to every signal and unblocks them all, so a child reacts to
// SIGTERM and SIGINT whatever the launching task had blocked or ignored.
void resetSignals() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool writeAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// argv and envp prepared before fork, so the child only calls async-signal-safe functions.
struct ExecArgs {
  std::vector<std::string> store;
  std::vector<char*> argv;
  ExecArgs(const std::string& program, const std::vector<std::string>& args) {
    store.push_back(program);
    store.insert(store.end(), args.begin(), args.end());
    for (std::string& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
};

// The program's full path: as given when it holds a slash, else the first executable match in an
// absolute folder of PATH.
std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const std::string path = Getenv("PATH").value_or("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    if (dir.empty() || dir.front() != '/') {
      start = end + 1;
      continue;
    }
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    start = end + 1;
  }
  return "";
}

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int out) : pid_(pid), out_(out) {}
  ~PosixProcess() override {
    Kill();
    ::close(out_);
  }

  int Pid() const override { return pid_; }

  long ReadOutput(char* buf, size_t len) override {
    while (true) {
      const ssize_t n = ::read(out_, buf, len);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }

  ExitStatus Wait() override {
    // Wait without reaping first: while the ended core is not reaped, neither its id nor its
    // process group's can be taken by another process, so the group can still be signalled.
    siginfo_t info = {};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // Whatever the core left running in its group goes with it.
    ::kill(-pid_, SIGKILL);
    // The guardian forgets the group before the reap frees its id: it reads its records in order,
    // so from the reap on, a program that gets the same id is never signalled by it.
    GuardianForget(pid_);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mu_);
      reaped_ = true;
    }
    ExitStatus st;
    if (got == pid_ && WIFSIGNALED(status)) {
      st.signaled = true;
      st.code = static_cast<uint32_t>(WTERMSIG(status));
    } else if (got == pid_ && WIFEXITED(status)) {
      st.code = static_cast<uint32_t>(WEXITSTATUS(status));
    }
    return st;
  }

  void Terminate() override { signal(SIGTERM); }
  void Kill() override { signal(SIGKILL); }

 private:
  void signal(int sig) {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(-pid_, sig);
  }

  const pid_t pid_;
  const int out_;
  std::mutex mu_;
  bool reaped_ = false;
};

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Forks and execs with the given standard descriptors. With registerGroup set, the child waits
// before exec until the parent has registered it (so it never runs unregistered). Returns the
// pid, or -1 with errno-like err set when the program could not be started. With orphan set, the
// program runs in a child of the child, which ends (and is reaped here) as soon as it has made
// it: the program is then the init process's to reap, and the pid returned is the go-between's.
pid_t spawn(const std::string& path, const ExecArgs& args, int in, int out, int err, bool newGroup,
            bool registerGroup, int& failure, bool orphan = false, const Identity* as = nullptr,
            char* const* envp = nullptr) {
  if (envp == nullptr) envp = environ;
  int hold[2];  // parent to child: "go"; closed without a byte means give up
  int report[2];  // child to parent: errno of a failed exec; closed by a successful exec
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    failure = errno;
    return -1;
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    failure = errno;
    ::close(hold[0]);
    ::close(hold[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    failure = errno;
    for (int fd : {hold[0], hold[1], report[0], report[1]}) ::close(fd);
    return -1;
  }
  if (pid == 0) {
    if (orphan) {
      // The child has a single thread, so it may fork again safely.
      const pid_t grandchild = ::fork();
      if (grandchild < 0) {
        const int e = errno;
        writeAll(report[1], &e, sizeof e);
        ::_exit(127);
      }
      if (grandchild > 0) ::_exit(0);
    }
    if (newGroup) ::setpgid(0, 0);
    resetSignals();
    // Out of the way of the standard descriptors, then at 3 (the error report) and 4 (the hold);
    // everything else goes before the wait. Otherwise this child's own copy of the hold's write
    // end, or one of another launch forked at the same time, would keep the hold open after the
    // parent died, and so would a copy of the guardian's lifeline: the child would wait forever.
    const int keptReport = ::fcntl(report[1], F_DUPFD_CLOEXEC, 5);
    const int keptHold = ::fcntl(hold[0], F_DUPFD_CLOEXEC, 5);
    if (keptReport < 0 || keptHold < 0) ::_exit(127);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (::dup2(keptReport, 3) < 0 || ::dup2(keptHold, 4) < 0) ::_exit(127);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 5U, ~0U, 0U) != 0)
#endif
    {
      const long max = ::sysconf(_SC_OPEN_MAX);
      for (long fd = 5; fd < (max > 0 && max < 1048576 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
    }
    // The parent's "go"; the end of the pipe without it means the parent is gone.
    char go = 0;
    while (::read(4, &go, 1) < 0 && errno == EINTR) {
    }
    if (go != 'g') ::_exit(127);
    ::close(4);
    // Groups first: once the user id is the user's, nothing else may change.
    if (as != nullptr && (::setgroups(as->groups.size(), as->groups.data()) != 0 || ::setgid(as->gid) != 0 ||
                          ::setuid(as->uid) != 0)) {
      const int e = errno;
      writeAll(3, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(path.c_str(), args.argv.data(), envp);
    const int e = errno;
    writeAll(3, &e, sizeof e);
    ::_exit(127);
  }
  ::close(hold[0]);
  ::close(report[1]);
  // Also here, so the group exists before anyone signals it; an orphan's group is of no concern
  // to this process, and pid is not even the program's.
  if (newGroup && !orphan) ::setpgid(pid, pid);
  if (registerGroup) GuardianWatch(pid);
  writeAll(hold[1], "g", 1);
  ::close(hold[1]);
  int e = 0;
  ssize_t got;
  while ((got = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof e)) {
    if (registerGroup) GuardianForget(pid);  // before the reap frees the id
    reap(pid);
    failure = e;
    return -1;
  }
  if (orphan) reap(pid);  // the go-between, which ended once the program had been made
  return pid;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (signaled) {
    std::string name = strsignal(static_cast<int>(code));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (code == 0) return "<nil>";
  if (code < 65536) return "exit status " + std::to_string(code);
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%x", code);
  return std::string("exit status ") + buf;
}

base::Result<std::shared_ptr<Process>> LaunchCore(const std::string& program, const std::vector<std::string>& args,
                                                  bool asUser) {
  const ExecArgs exec(program, args);
  // Found before the fork: the child may not allocate.
  const std::optional<Identity> user = asUser ? DesktopUser() : std::nullopt;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Fail(base::ErrorKind::IO, "pipe: " + errText(errno));
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    const int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return base::Fail(base::ErrorKind::IO, "open /dev/null: " + errText(e));
  }
  int failure = 0;
  const pid_t pid = spawn(program, exec, null, pipefd[1], pipefd[1], true, true, failure, false, user ? &*user : nullptr);
  // The parent's write end goes at once: the pipe then ends when the core and whatever it started
  // have gone, and the pump sees the end of the output.
  ::close(pipefd[1]);
  ::close(null);
  if (pid < 0) {
    ::close(pipefd[0]);
    return base::Fail(failure == ENOENT ? base::ErrorKind::NotFound : base::ErrorKind::IO,
                      "fork/exec " + program + ": " + errText(failure));
  }
  return std::shared_ptr<Process>(std::make_shared<PosixProcess>(pid, pipefd[0]));
}

int RunHidden(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = resolve(program);
  if (path.empty()) return -1;
  const ExecArgs exec(path, args);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return -1;
  int failure = 0;
  const pid_t pid = spawn(path, exec, null, null, null, false, false, failure);
  ::close(null);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Starts path detached, with standard input and output on the null device, as as (when given)
// with envp (when given) for its environment.
base::Result<void> startDetached(const std::string& path, const std::vector<std::string>& args, const Identity* as,
                                 char* const* envp) {
  const ExecArgs exec(path, args);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return base::Fail(base::ErrorKind::IO, "open /dev/null: " + errText(errno));
  int failure = 0;
  // In a process group of its own, so a Ctrl-C meant for the client's terminal does not reach it.
  // Not a child of the client's: nothing here waits for it, and it never lingers as a zombie.
  const pid_t pid = spawn(path, exec, null, null, null, true, false, failure, true, as, envp);
  ::close(null);
  if (pid < 0) return base::Fail(base::ErrorKind::IO, "fork/exec " + path + ": " + errText(failure));
  return {};
}

}  // namespace

base::Result<void> LaunchDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = resolve(program);
  if (path.empty()) return base::Fail(base::ErrorKind::NotFound, program + ": not found");
  return startDetached(path, args, nullptr, nullptr);
}

base::Result<void> LaunchDetachedAs(const std::string& path, const std::vector<std::string>& args, const Identity& as) {
  // The environment is made here, before the fork: the child may not allocate.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("USER=") || entry.starts_with("LOGNAME=")) continue;
    env.emplace_back(entry);
  }
  if (!as.home.empty()) env.push_back("HOME=" + as.home);
  if (!as.name.empty()) {
    env.push_back("USER=" + as.name);
    env.push_back("LOGNAME=" + as.name);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  return startDetached(path, args, &as, envp.data());
}

bool OnSearchPath(const std::string& program) { return !resolve(program).empty(); }

std::string SystemProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::string candidate = std::string(dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

std::optional<Identity> DesktopUser() {
  if (::geteuid() != 0) return std::nullopt;
  auto number = [](const char* name) -> std::optional<unsigned long> {
    const std::string v = Getenv(name).value_or("");
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9) return std::nullopt;
    return std::stoul(v);
  };
  const auto uid = number("SUDO_UID") ? number("SUDO_UID") : number("PKEXEC_UID");
  if (!uid || *uid == 0) return std::nullopt;
  Identity who;
  who.uid = static_cast<uid_t>(*uid);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  const bool known = ::getpwuid_r(who.uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
  const auto gid = number("SUDO_UID") ? number("SUDO_GID") : std::nullopt;
  if (gid) {
    who.gid = static_cast<gid_t>(*gid);
  } else if (known) {
    who.gid = pw.pw_gid;
  } else {
    return std::nullopt;  // no group to run in
  }
  if (known) {
    who.name = pw.pw_name != nullptr ? pw.pw_name : "";
    who.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    int n = 64;
    who.groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, who.gid, who.groups.data(), &n) < 0) {
      who.groups.resize(static_cast<size_t>(n));
      (void)::getgrouplist(pw.pw_name, who.gid, who.groups.data(), &n);
    }
    who.groups.resize(static_cast<size_t>(std::max(n, 0)));
  }
  if (who.groups.empty()) who.groups.push_back(who.gid);
  return who;
}

base::Result<std::string> RunCaptured(const std::string& program, const std::vector<std::string>& args,
                                      const Identity* as) {
  const std::string path = resolve(program);
  if (path.empty()) return base::Fail(base::ErrorKind::NotFound, program + ": not found");
  const ExecArgs exec(path, args);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::ErrorKind::IO, "pipe: " + errText(errno));
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int failure = 0;
  const pid_t pid = null < 0 ? -1 : spawn(path, exec, null, p[1], null, false, false, failure, false, as);
  ::close(p[1]);
  if (null >= 0) ::close(null);
  if (pid < 0) {
    ::close(p[0]);
    return base::Fail(base::ErrorKind::IO, "fork/exec " + path + ": " + errText(failure));
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail(base::ErrorKind::IO, program + " failed");
  return out;
}

}  // namespace platform
