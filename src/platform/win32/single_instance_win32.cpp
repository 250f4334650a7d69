#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/single_instance.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace {

// The data folder as part of an object name: the same folder, written in any letter case, gives
// the same name; backslashes are not allowed in it.
std::wstring nameFor(const std::string& dataDir) {
  std::wstring folder = W(dataDir);
  CharLowerBuffW(folder.data(), static_cast<DWORD>(folder.size()));
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a over the UTF-16 units
  for (wchar_t c : folder) {
    hash ^= static_cast<uint16_t>(c == L'/' ? L'\\' : c);
    hash *= 1099511628211ULL;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return L"Local\\HalvarnVPN-client-" + std::wstring(hex);
}

}  // namespace

// "Local\" keeps the mutex inside the user's session. The handle stays open until the process
// ends, when the system closes it, so a client that crashed leaves no claim behind.
bool ClaimSingleInstance(const std::string& dataDir) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nameFor(dataDir).c_str());
  if (mutex == nullptr) return GetLastError() != ERROR_ACCESS_DENIED;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  return true;  // the handle is kept open on purpose
}

}  // namespace platform
