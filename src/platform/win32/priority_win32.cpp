#include <windows.h>

#include "platform/priority.h"

namespace platform {

void RunAtNormalPriority() {
  (void)SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
  // Memory priority exists from Windows 8 on and is looked up at run time; where it is missing
  // the class above is all there is.
  using SetInfo = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto set = kernel != nullptr ? reinterpret_cast<SetInfo>(
                                     reinterpret_cast<void*>(GetProcAddress(kernel, "SetProcessInformation")))
                               : nullptr;
  if (set != nullptr) {
    MEMORY_PRIORITY_INFORMATION normal = {MEMORY_PRIORITY_NORMAL};
    (void)set(GetCurrentProcess(), ProcessMemoryPriority, &normal, sizeof normal);
  }
}

}  // namespace platform
