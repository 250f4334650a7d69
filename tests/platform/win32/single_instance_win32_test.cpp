// The single-instance claim on Windows: one mutex per machine that only administrators and SYSTEM
// may make or open (in a private namespace bounded by the Administrators group; in the global
// namespace where, as under Wine 8, there are no private namespaces), and a session's marker
// that tells a second client where the first runs.
#include "platform/win32/single_instance_win32.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <vector>

#include "platform/single_instance.h"
#include "support/sandbox.h"

namespace {

using platform::InstanceClaim;
using platform::single_instance_win32::ClaimName;
using platform::single_instance_win32::ClaimSystem;
using platform::single_instance_win32::PrivateClaimName;

TEST(SingleInstanceWin32, TheShippedClaimIsOnePerMachine) {
  EXPECT_EQ(ClaimName("", true), L"Global\\HalvarnVPN-client");
  EXPECT_EQ(ClaimName("", false), L"Local\\HalvarnVPN-client");
  // A test's scope: the same folder in any letter case or with a trailing separator is one claim.
  EXPECT_EQ(ClaimName("C:\\Users\\A\\Data", true), ClaimName("c:\\users\\a\\data\\", true));
  EXPECT_EQ(ClaimName("C:\\Users\\A\\Data", true).rfind(L"Global\\HalvarnVPN-client-", 0), 0u);
  EXPECT_NE(ClaimName("C:\\Users\\A\\Data", true), ClaimName("C:\\Users\\B\\Data", true));
  EXPECT_EQ(PrivateClaimName(""), L"HalvarnVPN\\client");
  EXPECT_EQ(PrivateClaimName("C:\\Users\\A\\Data"), L"HalvarnVPN\\client" + ClaimName("c:\\users\\a\\data", true).substr(24));
}

// The claim's steps with a recording stand-in for the system, since Wine has no private
// namespaces: what the system answers at each attempt, and what the claim does with it.
TEST(SingleInstanceWin32, TheClaimsStepsFollowWhatTheSystemAnswers) {
  using NS = ClaimSystem::Namespace;
  using M = ClaimSystem::Mutex;
  struct Case {
    const char* name;
    std::vector<std::pair<NS, M>> answers;  // per attempt
    bool marker;                           // a client of this session left its marker
    InstanceClaim claim;
    std::vector<std::wstring> calls;
  } cases[] = {
      {"first on the machine", {{NS::Created, M::New}}, false, InstanceClaim::Ours,
       {L"namespace", L"mutex HalvarnVPN\\client", L"marker Local\\HalvarnVPN-client"}},
      {"a client of this session runs", {{NS::Opened, M::Exists}}, true, InstanceClaim::RunningHere,
       {L"namespace", L"mutex HalvarnVPN\\client", L"marker? Local\\HalvarnVPN-client"}},
      {"a client of another session runs", {{NS::Opened, M::Exists}}, false, InstanceClaim::RunningElsewhere,
       {L"namespace", L"mutex HalvarnVPN\\client", L"marker? Local\\HalvarnVPN-client"}},
      // The first client let go of the claim as this one opened its namespace: the claim is only
      // kept in a namespace of this client's own making.
      {"the namespace's maker is ending", {{NS::Opened, M::New}, {NS::Created, M::New}}, false, InstanceClaim::Ours,
       {L"namespace", L"mutex HalvarnVPN\\client", L"release", L"pause", L"namespace", L"mutex HalvarnVPN\\client",
        L"marker Local\\HalvarnVPN-client"}},
      {"no private namespaces", {{NS::Unavailable, M::New}}, false, InstanceClaim::Ours,
       {L"namespace", L"mutex Global\\HalvarnVPN-client", L"marker Local\\HalvarnVPN-client"}},
      // Without private namespaces any program may have made the global name first; then, as
      // with another session's client, the place is taken.
      {"no private namespaces, the global name taken", {{NS::Unavailable, M::Denied}}, false,
       InstanceClaim::RunningElsewhere,
       {L"namespace", L"mutex Global\\HalvarnVPN-client", L"marker? Local\\HalvarnVPN-client"}},
      {"no claim can be made at all", {{NS::Created, M::Failed}}, false, InstanceClaim::Ours,
       {L"namespace", L"mutex HalvarnVPN\\client"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::wstring> calls;
    size_t attempt = 0;
    const ClaimSystem system{
        .privateNamespace = [&] { return calls.push_back(L"namespace"), c.answers.at(attempt).first; },
        .mutex = [&](const std::wstring& name) { return calls.push_back(L"mutex " + name), c.answers.at(attempt++).second; },
        .release = [&] { calls.push_back(L"release"); },
        .makeMarker = [&](const std::wstring& name) { calls.push_back(L"marker " + name); },
        .markerExists = [&](const std::wstring& name) { return calls.push_back(L"marker? " + name), c.marker; },
        .pause = [&] { calls.push_back(L"pause"); }};
    EXPECT_EQ(platform::single_instance_win32::Claim(system, ""), c.claim);
    EXPECT_EQ(calls, c.calls);
  }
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
