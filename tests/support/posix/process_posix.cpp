/*
 * Starts programs with fork and execve, exchanges their standard streams over three pipes, and
 * looks processes up in /proc. Start prepares the pipes and the environment and hands the parent's
 * ends to a PosixChild, which reads output and errors on one thread each until end of file. Wait
 * reaps the process, joins those threads and returns what they gathered; the destructor kills the
 * child and goes through Wait if that has not happened yet.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace testing_support {

namespace {

class PosixChild : public Child {
 public:
  PosixChild(pid_t pid, int in, int out, int err, const RunSpec& req)
      : pid_(pid), in_(in), timeoutMs_(req.timeoutMs) {
    // Both readers run before the input is written: a child that fills its output pipe while the
    // parent is still writing would otherwise block, and the parent with it.
    outThread_ = std::thread([this, out] { drain(out, out_); });
    errThread_ = std::thread([this, err] { drain(err, err_); });
    Write(req.input);
    if (!req.keepInputOpen) CloseInput();
  }
  ~PosixChild() override {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Terminate() override {
    if (!waited_) ::kill(pid_, SIGTERM);
  }
  void Kill() override {
    if (!waited_) ::kill(pid_, SIGKILL);
  }
  void Interrupt() override {
    if (!waited_) ::kill(pid_, SIGINT);
  }
  int Pid() const override { return pid_; }

  bool Write(const std::string& text) override {
    std::lock_guard lock(inMu_);
    size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
      const ssize_t put = ::write(in_, text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<size_t>(put);
    }
    return in_ >= 0;
  }
  void CloseInput() override {
    std::lock_guard lock(inMu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  std::string Output() const override {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Errors() const override {
    std::lock_guard lock(mu_);
    return err_;
  }

  RunResult Wait() override {
    RunResult r;
    if (waited_) return r;
    // The timeout counts from this call, not from the start of the child.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    int status = 0;
    while (true) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        r.timedOut = true;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The input is closed here only once the child has ended, so a child that reads to the end of
    // its input needs CloseInput before Wait, or it runs into the timeout.
    CloseInput();
    // Whatever the child left behind may still hold its output open; the end of the test is the
    // latest point at which it is read.
    outThread_.join();
    errThread_.join();
    // The process is reaped by now and its pid may be given to another one, which is why the
    // signalling methods check waited_ first.
    waited_ = true;
    r.out = Output();
    r.err = Errors();
    // A child that exits with 3 gives 3; one ended by a signal or at the timeout gives -1.
    r.status = WIFEXITED(status) && !r.timedOut ? WEXITSTATUS(status) : -1;
    return r;
  }

 private:
  void drain(int fd, std::string& sink) {
    char buf[65536];
    while (true) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard lock(mu_);
      sink.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
  }

  pid_t pid_;
  // Separate from mu_, so that a write blocked on a full pipe does not keep the reader threads
  // from storing output.
  std::mutex inMu_;
  int in_;
  int timeoutMs_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread outThread_, errThread_;
  bool waited_ = false;
};

}  // namespace

std::unique_ptr<Child> Start(const RunSpec& req) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children, which would hold a pipe open and delay
  // its end of file. The copies that dup2 makes for the child do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return nullptr;
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (req.env.count(key) == 0) envStore.push_back(kv);
  }
  for (const auto& [k, v] : req.env) {
    if (v) envStore.push_back(k + "=" + *v);
  }
  // Built before the fork, because the child of a process with several threads may make only
  // async-signal-safe calls until execve, and allocating memory is not one. The pointers lead into
  // req and envStore, so neither may change after this.
  std::vector<char*> argv, envp;
  for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // A program starts as from a shell: no signal blocked or ignored that the test process had
    // blocked or ignored for itself (a console tray of an earlier test blocks SIGTERM, and a
    // daemon started with it blocked would never end).
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE has to be ignored before this, as the constructor writes at once: if the child has
  // closed its input, write then fails instead of ending the test process.
  return std::make_unique<PosixChild>(pid, in[1], out[0], err[0], req);
}

}  // namespace testing_support

namespace testing_support {

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // The state follows the command name in parentheses, which may itself hold ") ".
  const std::string stat(buf, n);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

void KillProcess(int pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

std::vector<ProcessEntry> ProcessesStartedBy(int pid) {
  std::vector<ProcessEntry> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* d = readdir(proc)) {
    const int child = std::atoi(d->d_name);
    if (child <= 0) continue;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r");
    if (f == nullptr) continue;
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // pid (name) state ppid ...; the name may itself hold ") ".
    const std::string stat(buf, n);
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    // In "42 (sh) S 7" close is 6, so the state is at 8 and the parent's pid at 10. ProcessAlive
    // leaves out children that have ended but are not yet reaped.
    if (std::atoi(stat.c_str() + close + 4) == pid && ProcessAlive(child)) {
      out.push_back({child, stat.substr(open + 1, close - open - 1)});
    }
  }
  closedir(proc);
  return out;
}

}  // namespace testing_support
