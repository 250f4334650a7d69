// A client reduced to its containment, for the tests of what the guardian signals once the client
// has been killed (Linux).
//
//   guardian_host CORE DIR [--reuse]
//
// It sets up containment first, as the client does, launches `CORE run -c DIR/config.json -D DIR`
// (cued by DIR/fake-core.json) and reports "core PID" once the core has printed its first line.
// With --reuse it then ends and reaps that core, starts `CORE sleep` in a process group of its own
// under the core's old pid, which makes it the holder of the core's old group id, and reports
// "reused PID". Then it waits to be killed. Reports are lines appended to DIR/guardian-host.out,
// so tests may start it with any of its standard descriptors closed.
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "base/files.h"
#include "platform/containment.h"
#include "platform/process.h"

namespace {

std::string outPath;

void say(const std::string& line) {
  const std::string text = line + "\n";
  const int fd = ::open(outPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

[[noreturn]] void fail(const std::string& text) {
  say("error " + text);
  std::_Exit(1);
}

// Starts `core sleep` with exactly the given pid, or returns -1 when that pid is taken.
pid_t startSleeperAs(pid_t pid, const std::string& core) {
  pid_t wanted = pid;
  clone_args args = {};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
  args.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    ::setpgid(0, 0);
    // It must not hold the test's view of the host's output open after the host has gone.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::execl(core.c_str(), core.c_str(), "sleep", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child < 0 ? -1 : static_cast<pid_t>(child);
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitContainment();  // before any thread exists
  if (argc < 3) return 2;
  const std::string core = argv[1];
  const std::string dir = argv[2];
  outPath = base::JoinPath(dir, "guardian-host.out");
  const bool reuse = argc > 3 && std::string(argv[3]) == "--reuse";

  auto launched = platform::LaunchCore(core, {"run", "-c", base::JoinPath(dir, "config.json"), "-D", dir});
  if (!launched) fail(launched.error().Message());
  const std::shared_ptr<platform::Process> proc = *launched;
  // The first line means the core has acted on its cue (such as ignoring termination).
  char c = 0;
  while (proc->ReadOutput(&c, 1) == 1 && c != '\n') {
  }
  say("core " + std::to_string(proc->Pid()));

  if (reuse) {
    const pid_t old = proc->Pid();
    proc->Kill();
    proc->Wait();
    const pid_t sleeper = startSleeperAs(old, core);
    if (sleeper < 0) fail("pid " + std::to_string(old) + " was taken before it could be reused");
    say("reused " + std::to_string(sleeper));
  }
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
