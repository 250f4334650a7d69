// The names and the access list of the single-instance claim on Windows.
#pragma once

#include <string>

namespace platform::single_instance_win32 {

// "Global\HalvarnVPN-client" for the shipped client (scope empty), else with a hash of scope
// appended; the session's marker has the same name under "Local\".
std::wstring ClaimName(const std::string& scope, bool global);

// The access list of the global mutex, in the security descriptor language: protected, full
// access for SYSTEM and the Administrators group, none for anybody else.
inline constexpr wchar_t kClaimSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

}  // namespace platform::single_instance_win32
