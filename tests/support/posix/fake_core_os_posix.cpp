#include <signal.h>
#include <unistd.h>

#include <cstdint>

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
  // An address no program may touch; not a null pointer, which the undefined-behaviour checker
  // of sanitizer builds would catch before the hardware does.
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
  ::abort();
}

}  // namespace fake_core_os
