/*
 * Asks ntdll's RtlGetVersion, looked up at run time, because GetVersionEx answers according to the
 * program's manifest. If the lookup fails, the zeroed struct gives "Windows 0.0.0".
 */
#include <windows.h>

#include <cstdio>

#include "platform/os_version.h"
#include "platform/win32/proc.h"

namespace platform {

std::string OSVersionText() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof info;  // 284
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = Proc<RtlGetVersionFn>(ntdll, "RtlGetVersion");
  if (get != nullptr) get(&info);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Windows %lu.%lu.%lu", info.dwMajorVersion, info.dwMinorVersion,
                info.dwBuildNumber);
  return buf;
}

}  // namespace platform
