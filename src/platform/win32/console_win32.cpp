/*
 * Switches the standard streams to raw bytes, reads standard input to its end, and takes the
 * arguments from Windows' own wide command line.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/win32/wstr.h"

namespace platform {

void SetBinaryStdio() {
  // Text mode would turn \n into \r\n on output and end input at Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string ReadAllStdin() {
  std::string out;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0) out.append(buf, got);
  return out;
}

std::vector<std::string> CommandLineArgs(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(U8(wargv[i]));
  LocalFree(wargv);
  return args;
}

}  // namespace platform
