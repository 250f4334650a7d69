#include "platform/win32/single_instance_win32.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <cstdint>
#include <cstdio>

#include "platform/single_instance.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace single_instance_win32 {

// The scope as part of an object name: the same text in any letter case gives the same name;
// backslashes are not allowed in it.
std::wstring ClaimName(const std::string& scope, bool global) {
  std::wstring name = std::wstring(global ? L"Global\\" : L"Local\\") + L"HalvarnVPN-client";
  if (scope.empty()) return name;
  std::wstring folder = W(scope);
  CharLowerBuffW(folder.data(), static_cast<DWORD>(folder.size()));
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a over the UTF-16 units
  for (wchar_t c : folder) {
    hash ^= static_cast<uint16_t>(c == L'/' ? L'\\' : c);
    hash *= 1099511628211ULL;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return name + L"-" + hex;
}

}  // namespace single_instance_win32

using namespace single_instance_win32;

// The adapter the core makes is the machine's, not the session's: with fast user switching a
// second user's client would start a second core on the first one's adapter. So the claim lives
// in the global namespace, and its access list lets only administrators and SYSTEM open it: an
// unelevated program of any user cannot open it to hold it. The handles stay open until the
// process ends, when the system closes them, so a client that crashed leaves no claim behind.
InstanceClaim ClaimSingleInstance(const std::string&, const std::string& scope) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kClaimSddl, SDDL_REVISION_1, &descriptor, nullptr))
    attributes.lpSecurityDescriptor = descriptor;
  HANDLE mutex = CreateMutexW(&attributes, FALSE, ClaimName(scope, true).c_str());
  const DWORD error = GetLastError();
  if (descriptor != nullptr) LocalFree(descriptor);
  if (mutex != nullptr && error != ERROR_ALREADY_EXISTS) {
    // The session's marker only tells a second client which message to show; whoever made it
    // first decides nothing.
    (void)CreateMutexW(nullptr, FALSE, ClaimName(scope, false).c_str());
    return InstanceClaim::Ours;  // the handles are kept open on purpose
  }
  if (mutex != nullptr)
    CloseHandle(mutex);
  else if (error != ERROR_ACCESS_DENIED)
    return InstanceClaim::Ours;  // no claim could be made at all
  HANDLE marker = OpenMutexW(SYNCHRONIZE, FALSE, ClaimName(scope, false).c_str());
  if (marker == nullptr) return InstanceClaim::RunningElsewhere;
  CloseHandle(marker);
  return InstanceClaim::RunningHere;
}

}  // namespace platform
