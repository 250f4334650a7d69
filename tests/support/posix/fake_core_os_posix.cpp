/*
 * Gives the fake core its process-level acts on POSIX: its pid, ignoring SIGTERM, starting a
 * sleeping copy of itself and dying of a segmentation fault.
 */
#include <signal.h>
#include <unistd.h>

#include "support/fake_core_os.h"

namespace fake_core_os {

int Pid() { return static_cast<int>(::getpid()); }

void IgnoreTerminate() { ::signal(SIGTERM, SIG_IGN); }

int StartSleeper(const std::string& self) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), "sleep", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return static_cast<int>(pid);
}

void Crash() {
  ::signal(SIGSEGV, SIG_DFL);
  // volatile keeps the compiler from dropping the write through null that raises SIGSEGV.
  volatile int* p = nullptr;
  *p = 1;
  ::abort();
}

}  // namespace fake_core_os
