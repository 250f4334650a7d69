#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>

#include "platform/containment.h"
#include "platform/posix/guardian.h"
#include "platform/traffic_hold.h"

namespace platform {

namespace {

// The write end of the lifeline; only the client holds it (close-on-exec), so the guardian reads
// the end of the stream exactly when the client has gone, however it ended.
int lifeline = -1;

enum Op : int32_t { kWatch = 1, kForget = 2, kHoldTaken = 3, kHoldEnded = 4 };

struct Record {
  int32_t op;
  int32_t group;  // for kWatch and kForget
};

void send(int32_t op, pid_t group) {
  if (lifeline < 0) return;
  const Record r{op, static_cast<int32_t>(group)};
  // Records are far below PIPE_BUF, so each write arrives whole.
  while (::write(lifeline, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

bool groupAlive(pid_t group) { return ::kill(-group, 0) == 0; }

// A client started with standard input, output or error closed would otherwise hand those numbers
// to the next descriptors it opens: the lifeline would become "standard output" for whatever the
// client prints, and the guardian's own redirection of 0-2 would overwrite it. The null device
// takes each closed number instead.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);  // the lowest free number, so normally fd itself
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// The same descriptor moved above 2 (closing the original), so no redirection of the standard
// descriptors can touch it even when the null device could not fill them.
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

[[noreturn]] void guard(int fd) {
  ::prctl(PR_SET_NAME, "halvarn-guard", 0, 0, 0);
  // A Ctrl-C or a hang-up reaches the client's whole process group, this process included; the
  // guardian must outlive the client to do its job.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
  // Hold nothing of the client's: no terminal output, no pipe a caller waits on.
  const int null = ::open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; ++i) ::dup2(null, i);
  for (int i = 3; i < 65536; ++i) {
    if (i != fd) ::close(i);
  }
  std::set<pid_t> groups;
  // Holds the client took and has not ended. A count rather than a flag: a restart that comes
  // while one is held takes the new hold before the old one goes, so "ended" may arrive for the
  // older while the newer is still outstanding.
  int64_t holds = 0;
  Record r;
  while (true) {
    const ssize_t n = ::read(fd, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.op == kWatch) groups.insert(r.group);
    if (r.op == kForget) groups.erase(r.group);
    if (r.op == kHoldTaken) ++holds;
    if (r.op == kHoldEnded && holds > 0) --holds;
  }
  // The client is gone. Ask first, so a core can take down its routes and adapter; then insist.
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (pid_t g : groups) any = any || groupAlive(g);
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  // A client that died in the middle of a restart leaves its traffic hold behind, and with it a
  // machine that reaches nothing; the hold was only ever meant to last until the next core. Only
  // a hold of this client's own: a launch that never held (an import, the usage text, a second
  // copy that was turned away) must not end the running client's hold, which would let traffic
  // around its tunnel in the middle of that client's restart.
  if (holds > 0) EndStaleTrafficHolds();
  ::_exit(0);
}

}  // namespace

void InitContainment() {
  static bool done = false;
  if (done) return;
  done = true;
  // A client that writes to a closed pipe or socket gets an error, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  fillStandardDescriptors();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  p[0] = aboveStandard(p[0]);
  p[1] = aboveStandard(p[1]);
  if (p[0] < 0 || p[1] < 0) {
    if (p[0] >= 0) ::close(p[0]);
    if (p[1] >= 0) ::close(p[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  if (pid == 0) {
    ::close(p[1]);
    guard(p[0]);
  }
  ::close(p[0]);
  lifeline = p[1];
}

void GuardianWatch(pid_t group) { send(kWatch, group); }
void GuardianForget(pid_t group) { send(kForget, group); }
void GuardianHoldTaken() { send(kHoldTaken, 0); }
void GuardianHoldEnded() { send(kHoldEnded, 0); }

}  // namespace platform
