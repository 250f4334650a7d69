/*
 * Gives standard input and arguments as raw bytes; POSIX translates no line ends, so
 * SetBinaryStdio is empty.
 */
#include <unistd.h>

#include "platform/console.h"

namespace platform {

void SetBinaryStdio() {}

std::string ReadAllStdin() {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t got = ::read(0, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read error also ends the input, keeping what came before.
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
