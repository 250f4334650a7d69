/*
 * Looks up environment variables and the program's path through wide calls, with buffers sized to
 * fit.
 */
#include <windows.h>

#include <vector>

#include "platform/env.h"
#include "platform/win32/wstr.h"

namespace platform {

std::optional<std::string> Getenv(const std::string& name) {
  const std::wstring wname = W(name);
  // Cleared so a stale error cannot pass for a missing variable.
  SetLastError(0);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // n counts the terminating null, got does not: "abc" gives 4, then 3.
  std::vector<wchar_t> buf(n);
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  return U8(std::wstring_view(buf.data(), got));
}

std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A full buffer means a truncated path, so 260 grows to 520.
    if (n < buf.size()) return U8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string UserConfigDir() { return Getenv("AppData").value_or(""); }

}  // namespace platform
