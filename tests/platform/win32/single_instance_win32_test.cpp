// The single-instance claim on Windows: one global mutex per machine that only administrators
// and SYSTEM may open, and a session's marker that tells a second client where the first runs.
#include "platform/win32/single_instance_win32.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <set>

#include "platform/single_instance.h"
#include "support/sandbox.h"

namespace {

using platform::InstanceClaim;
using platform::single_instance_win32::ClaimName;

TEST(SingleInstanceWin32, TheShippedClaimIsOnePerMachine) {
  EXPECT_EQ(ClaimName("", true), L"Global\\HalvarnVPN-client");
  EXPECT_EQ(ClaimName("", false), L"Local\\HalvarnVPN-client");
  // A test's scope: the same folder in any letter case or with a trailing separator is one claim.
  EXPECT_EQ(ClaimName("C:\\Users\\A\\Data", true), ClaimName("c:\\users\\a\\data\\", true));
  EXPECT_EQ(ClaimName("C:\\Users\\A\\Data", true).rfind(L"Global\\HalvarnVPN-client-", 0), 0u);
  EXPECT_NE(ClaimName("C:\\Users\\A\\Data", true), ClaimName("C:\\Users\\B\\Data", true));
}

// The well-known groups an access list's entries name, with whether each one allows.
std::set<std::pair<WELL_KNOWN_SID_TYPE, bool>> entriesOf(const std::wstring& name) {
  std::set<std::pair<WELL_KNOWN_SID_TYPE, bool>> out;
  HANDLE mutex = OpenMutexW(READ_CONTROL, FALSE, name.c_str());
  if (mutex == nullptr) return out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &sd) == ERROR_SUCCESS &&
      dacl != nullptr) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      const bool allows = ace->AceType == ACCESS_ALLOWED_ACE_TYPE;
      PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      WELL_KNOWN_SID_TYPE kind = WinNullSid;
      for (WELL_KNOWN_SID_TYPE k : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinWorldSid,
                                    WinAuthenticatedUserSid, WinBuiltinUsersSid, WinInteractiveSid}) {
        if (IsWellKnownSid(sid, k)) kind = k;
      }
      out.insert({kind, allows});
    }
  }
  if (sd != nullptr) LocalFree(sd);
  CloseHandle(mutex);
  return out;
}

TEST(SingleInstanceWin32, OnlyAdministratorsAndSystemMayOpenTheClaim) {
  testing_support::Sandbox box;
  ASSERT_EQ(platform::ClaimSingleInstance(box.Path(), box.Path()), InstanceClaim::Ours);
  const std::set<std::pair<WELL_KNOWN_SID_TYPE, bool>> want = {{WinLocalSystemSid, true},
                                                               {WinBuiltinAdministratorsSid, true}};
  EXPECT_EQ(entriesOf(ClaimName(box.Path(), true)), want);
}

// Who holds the place decides what a second client hears: a client of this session leaves the
// session's marker beside the global claim; one of another session leaves the claim alone here.
TEST(SingleInstanceWin32, ASecondClaimTellsWhereTheFirstRuns) {
  struct Case {
    const char* name;
    bool firstInThisSession;
    InstanceClaim second;
  } cases[] = {{"same session", true, InstanceClaim::RunningHere},
               {"another session", false, InstanceClaim::RunningElsewhere}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Sandbox box;
    HANDLE other = nullptr;
    if (c.firstInThisSession) {
      ASSERT_EQ(platform::ClaimSingleInstance(box.Path(), box.Path()), InstanceClaim::Ours);
    } else {
      other = CreateMutexW(nullptr, FALSE, ClaimName(box.Path(), true).c_str());
      ASSERT_NE(other, nullptr);
    }
    EXPECT_EQ(platform::ClaimSingleInstance(box.Path(), box.Path()), c.second);
    if (other != nullptr) CloseHandle(other);
  }
}

}  // namespace
