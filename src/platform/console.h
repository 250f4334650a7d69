// Standard streams and arguments of console programs, the same bytes on every platform.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Puts standard input and output into binary mode so no line ends are translated.
void SetBinaryStdio();
std::string ReadAllStdin();
// The program's arguments as UTF-8 (on Windows read from the wide command line).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace platform
