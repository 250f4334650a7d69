// The client's own folder is private: its access list holds the user, the administrators and
// SYSTEM, passed on to everything inside, and inherits nothing from above. The file it writes for
// the core is the administrators' and SYSTEM's to change; the user and the owner may only read it.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/files.h"
#include "platform/win32/wstr.h"
#include "support/sandbox.h"

namespace {

std::wstring sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

std::wstring tokenUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  return sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// Wine keeps no access list of its own for a folder: it answers with one made from the Unix mode.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(PrivateFolder, OnlyTheUserAdministratorsAndSystem) {
  if (underWine()) GTEST_SKIP() << "Wine shows no folder access list but one made from the Unix mode";
  testing_support::Sandbox box;
  for (const std::string& name : {std::string("created"), std::string("existing")}) {
    SCOPED_TRACE(name);
    const std::string dir = box / name;
    if (name == "existing") {
      ASSERT_TRUE(CreateDirectoryW(platform::W(dir).c_str(), nullptr));
    }
    ASSERT_TRUE(base::MakeDirs(dir));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(platform::W(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    std::set<std::wstring> sids;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
      sids.insert(sidText(&ace->SidStart));
    }
    LocalFree(sd);
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_EQ(sids, (std::set<std::wstring>{tokenUser(), L"S-1-5-32-544", L"S-1-5-18"}));
  }
}

TEST(ProtectedFile, OnlyAdministratorsAndSystemMayChangeIt) {
  if (underWine()) GTEST_SKIP() << "Wine shows no file access list but one made from the Unix mode";
  testing_support::Sandbox box;
  ASSERT_TRUE(base::MakeDirs(box / "data"));
  const std::string path = box / "data/config.json";
  auto held = base::WriteProtectedFile(path, "{}");
  ASSERT_TRUE(held) << held.error().Message();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(platform::W(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  std::map<std::wstring, ACCESS_MASK> rights;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    rights[sidText(&ace->SidStart)] = ace->Mask;
  }
  LocalFree(sd);
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  // The owner's entry (OWNER RIGHTS) takes away the right to change the list that an owner
  // otherwise has, whoever the owner is.
  EXPECT_EQ(rights, (std::map<std::wstring, ACCESS_MASK>{{L"S-1-5-32-544", FILE_ALL_ACCESS},
                                                          {L"S-1-5-18", FILE_ALL_ACCESS},
                                                          {tokenUser(), FILE_GENERIC_READ},
                                                          {L"S-1-3-4", FILE_GENERIC_READ}}));
}

}  // namespace
