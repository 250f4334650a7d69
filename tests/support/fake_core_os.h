// Operating-system pieces of the stand-in core.
#pragma once

#include <string>

namespace fake_core_os {

int Pid();
// Makes a termination request (SIGTERM) do nothing; Windows has no such request to ignore.
void IgnoreTerminate();
// Starts `self sleep` sharing this process's output (and, on POSIX, its process group); its pid.
int StartSleeper(const std::string& self);
// Ends the process with an invalid memory access.
[[noreturn]] void Crash();

}  // namespace fake_core_os
