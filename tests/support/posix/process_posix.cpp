#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/process.h"

extern char** environ;

namespace testing_support {

namespace {

class PosixChild : public Child {
 public:
  PosixChild(pid_t pid, int in, int out, int err, const RunSpec& req)
      : pid_(pid), in_(in), out_(out), err_(err), input_(req.input), timeoutMs_(req.timeoutMs) {}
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

  RunResult Wait() override {
    RunResult r;
    if (waited_) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    size_t written = 0;
    if (input_.empty()) closeFd(in_);
    while (out_ >= 0 || err_ >= 0 || in_ >= 0) {
      pollfd fds[3];
      int n = 0;
      if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
      if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
      if (in_ >= 0) fds[n++] = {in_, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        r.timedOut = true;
        ::kill(pid_, SIGKILL);
        break;
      }
      if (::poll(fds, n, static_cast<int>(left)) < 0) continue;
      for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == in_) {
          const ssize_t put = ::write(in_, input_.data() + written, input_.size() - written);
          if (put <= 0) { closeFd(in_); continue; }
          written += static_cast<size_t>(put);
          if (written == input_.size()) closeFd(in_);
          continue;
        }
        char buf[65536];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        std::string& sink = fds[i].fd == out_ ? r.out : r.err;
        if (got <= 0) {
          closeFd(fds[i].fd == out_ ? out_ : err_);
        } else {
          sink.append(buf, static_cast<size_t>(got));
        }
      }
    }
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    waited_ = true;
    r.status = WIFEXITED(status) && !r.timedOut ? WEXITSTATUS(status) : -1;
    return r;
  }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  pid_t pid_;
  int in_, out_, err_;
  std::string input_;
  int timeoutMs_;
  bool waited_ = false;
};

}  // namespace

std::unique_ptr<Child> Start(const RunSpec& req) {
  int in[2], out[2], err[2];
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
  std::vector<char*> argv, envp;
  for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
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

}  // namespace testing_support
