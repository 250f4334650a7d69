/*
 * Counts this process's threads by walking a snapshot of the whole system's threads and matching
 * the owner's process id.
 */
#include <windows.h>
// Needs the types of windows.h.
#include <tlhelp32.h>

#include "support/thread_count.h"

namespace testing_support {

int ThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 e{};
  // Thread32First fails unless the structure's size is filled in beforehand.
  e.dwSize = sizeof e;
  int n = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snap);
  return n;
}

}  // namespace testing_support
