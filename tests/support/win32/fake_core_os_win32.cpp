/*
 * Supplies the Windows process calls behind fake_core_os: the process id, a second copy of the
 * program started with the argument sleep, and a deliberate crash.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/win32/wstr.h"
#include "support/fake_core_os.h"

namespace fake_core_os {

int Pid() { return static_cast<int>(GetCurrentProcessId()); }

void IgnoreTerminate() {}

int StartSleeper(const std::string& self) {
  std::wstring cmdline = L"\"" + platform::W(self) + L"\" sleep";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  // Handing on the standard handles lets the child keep the same pipes open after this process has
  // ended.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return -1;
  }
  // Closing these handles does not end the child; it runs on, known by its id.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

void Crash() {
  // volatile keeps the compiler from dropping the write through null.
  volatile int* p = nullptr;
  *p = 1;
  std::abort();
}

}  // namespace fake_core_os
