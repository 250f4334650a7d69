// The names, the access list and the steps of the single-instance claim on Windows.
#pragma once

#include <functional>
#include <string>

#include "platform/single_instance.h"

namespace platform::single_instance_win32 {

// "Global\HalvarnVPN-client" for the shipped client (scope empty), else with a hash of scope
// appended; the session's marker has the same name under "Local\".
std::wstring ClaimName(const std::string& scope, bool global);
// The claim's name inside the client's private namespace: "HalvarnVPN\client", with the same
// hash for a scope.
std::wstring PrivateClaimName(const std::string& scope);

// The access list of the namespace and of the mutex, in the security descriptor language:
// protected, full access for SYSTEM and the Administrators group, none for anybody else.
inline constexpr wchar_t kClaimSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// The private namespace's alias and boundary name.
inline constexpr wchar_t kNamespace[] = L"HalvarnVPN";

// What the claim asks of the system, one call each, so that its decisions can be followed where
// the system lacks a part (Wine 8 has no private namespaces).
struct ClaimSystem {
  enum class Namespace { Created, Opened, Unavailable };
  enum class Mutex { New, Exists, Denied, Failed };
  // Makes the private namespace bounded by the Administrators group, or opens it where another
  // process made it first.
  std::function<Namespace()> privateNamespace;
  // Makes the named mutex with the access list above, and keeps it.
  std::function<Mutex(const std::wstring& name)> mutex;
  // Lets go of what this attempt made or opened (the namespace and the mutex).
  std::function<void()> release;
  std::function<void(const std::wstring& name)> makeMarker;
  std::function<bool(const std::wstring& name)> markerExists;
  std::function<void()> pause;  // a moment between attempts
};

// The claim: the mutex inside the private namespace, which only an administrator's process can
// make or open, so no unelevated program can take the place first; where no private namespace
// can be made, the global mutex. A claim is only kept by the process that made the namespace: one
// that merely opened it and then found the mutex free met a namespace whose maker is ending,
// which is then made anew.
InstanceClaim Claim(const ClaimSystem& system, const std::string& scope);

}  // namespace platform::single_instance_win32
