#include "platform/win32/single_instance_win32.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <cstdint>
#include <cstdio>

#include "platform/win32/wstr.h"

namespace platform {

namespace single_instance_win32 {

namespace {

// The scope's hash as part of an object name: the same folder in any letter case, with or without
// a trailing separator, gives the same text; backslashes are not allowed in it.
std::wstring scopeSuffix(const std::string& scope) {
  if (scope.empty()) return L"";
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
  return std::wstring(L"-") + hex;
}

}  // namespace

std::wstring ClaimName(const std::string& scope, bool global) {
  return std::wstring(global ? L"Global\\" : L"Local\\") + L"HalvarnVPN-client" + scopeSuffix(scope);
}

std::wstring PrivateClaimName(const std::string& scope) {
  return std::wstring(kNamespace) + L"\\client" + scopeSuffix(scope);
}

InstanceClaim Claim(const ClaimSystem& system, const std::string& scope) {
  using Namespace = ClaimSystem::Namespace;
  using Mutex = ClaimSystem::Mutex;
  constexpr int kAttempts = 20;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const Namespace ns = system.privateNamespace();
    const Mutex made = system.mutex(ns == Namespace::Unavailable ? ClaimName(scope, true) : PrivateClaimName(scope));
    if (made == Mutex::New && ns == Namespace::Opened && attempt + 1 < kAttempts) {
      // The namespace's maker has let go of the claim and is ending; once it has, its namespace
      // can no longer be opened, and a third client would make a new one beside ours.
      system.release();
      system.pause();
      continue;
    }
    if (made == Mutex::New) {
      // The session's marker only tells a second client which message to show; whoever made it
      // first decides nothing.
      system.makeMarker(ClaimName(scope, false));
      return InstanceClaim::Ours;  // what it made is kept until the process ends
    }
    if (made == Mutex::Failed) return InstanceClaim::Ours;  // no claim could be made at all
    break;  // Exists, or Denied: the global mutex of a client of another session
  }
  return system.markerExists(ClaimName(scope, false)) ? InstanceClaim::RunningHere : InstanceClaim::RunningElsewhere;
}

}  // namespace single_instance_win32

using namespace single_instance_win32;

namespace {

// The system's side of the claim. Its handles stay open until the process ends, when the system
// closes them, so a client that crashed leaves no claim behind.
class SystemClaim {
 public:
  SystemClaim() {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kClaimSddl, SDDL_REVISION_1, &descriptor_, nullptr))
      attributes_.lpSecurityDescriptor = descriptor_;
  }
  ~SystemClaim() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  SystemClaim(const SystemClaim&) = delete;
  SystemClaim& operator=(const SystemClaim&) = delete;

  ClaimSystem Calls() {
    return {.privateNamespace = [this] { return privateNamespace(); },
            .mutex = [this](const std::wstring& name) { return mutex(name); },
            .release = [this] { Release(); },
            .makeMarker = [](const std::wstring& name) { (void)CreateMutexW(nullptr, FALSE, name.c_str()); },
            .markerExists =
                [](const std::wstring& name) {
                  HANDLE marker = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
                  if (marker == nullptr) return false;
                  CloseHandle(marker);
                  return true;
                },
            .pause = [] { Sleep(50); }};
  }

 private:
  // The boundary names the Administrators group, which only an elevated token holds as enabled:
  // an unelevated program can neither make this namespace nor open it, so it cannot take the
  // claim's name before the client (which it could with any name under Global\).
  ClaimSystem::Namespace privateNamespace() {
    using Namespace = ClaimSystem::Namespace;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize)) return Namespace::Unavailable;
    // Wine 8 returns no boundary here (and has no AddSIDToBoundaryDescriptor behind it).
    boundary_ = CreateBoundaryDescriptorW(kNamespace, 0);
    if (boundary_ == nullptr) return Namespace::Unavailable;
    if (!AddSIDToBoundaryDescriptor(&boundary_, sid)) {
      DeleteBoundaryDescriptor(boundary_);
      boundary_ = nullptr;
      return Namespace::Unavailable;
    }
    for (int i = 0; i < 10; ++i) {
      if ((namespace_ = CreatePrivateNamespaceW(&attributes_, boundary_, kNamespace)) != nullptr)
        return Namespace::Created;
      if (GetLastError() != ERROR_ALREADY_EXISTS) break;
      if ((namespace_ = OpenPrivateNamespaceW(boundary_, kNamespace)) != nullptr) return Namespace::Opened;
      // Gone between the two calls: its maker ended; make it now.
      if (GetLastError() != ERROR_PATH_NOT_FOUND) break;
    }
    DeleteBoundaryDescriptor(boundary_);
    boundary_ = nullptr;
    return Namespace::Unavailable;
  }

  ClaimSystem::Mutex mutex(const std::wstring& name) {
    using Mutex = ClaimSystem::Mutex;
    mutex_ = CreateMutexW(&attributes_, FALSE, name.c_str());
    const DWORD error = GetLastError();
    if (mutex_ != nullptr && error != ERROR_ALREADY_EXISTS) return Mutex::New;
    if (mutex_ != nullptr) {
      CloseHandle(mutex_);
      mutex_ = nullptr;
      return Mutex::Exists;
    }
    return error == ERROR_ACCESS_DENIED ? Mutex::Denied : Mutex::Failed;
  }

 public:
  // Closes what the last attempt made or opened. Never done by the destructor: a claim that is
  // ours is held by these handles until the process ends.
  void Release() {
    if (mutex_ != nullptr) CloseHandle(mutex_);
    if (namespace_ != nullptr) ClosePrivateNamespace(namespace_, 0);
    if (boundary_ != nullptr) DeleteBoundaryDescriptor(boundary_);
    mutex_ = namespace_ = boundary_ = nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof attributes_, nullptr, FALSE};
  HANDLE boundary_ = nullptr, namespace_ = nullptr, mutex_ = nullptr;
};

}  // namespace

// The adapter the core makes is the machine's, not the session's: with fast user switching a
// second user's client would start a second core on the first one's adapter. So the claim is
// one per machine, and only administrators and SYSTEM may make or open it.
InstanceClaim ClaimSingleInstance(const std::string&, const std::string& scope) {
  SystemClaim system;
  const InstanceClaim claim = Claim(system.Calls(), scope);
  // A claim that is ours keeps its handles open until the process ends; anything else lets go.
  if (claim != InstanceClaim::Ours) system.Release();
  return claim;
}

}  // namespace platform
