// System tools run with administrator rights: they come from the system's folders by full path,
// and a bare name is never completed from the current folder or the search path.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/process.h"
#include "platform/win32/wstr.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace {

std::string folder(UINT (*get)(LPWSTR, UINT)) {
  wchar_t dir[MAX_PATH];
  const UINT n = get(dir, MAX_PATH);
  return platform::U8(std::wstring(dir, n));
}

TEST(SystemProgram, ComesFromTheSystemFolders) {
  const std::string system = folder(GetSystemDirectoryW);
  const std::string windows = folder(GetWindowsDirectoryW);
  EXPECT_EQ(platform::SystemProgram("netsh.exe"), system + "\\netsh.exe");
  EXPECT_EQ(platform::SystemProgram("ipconfig.exe"), system + "\\ipconfig.exe");
  EXPECT_EQ(platform::SystemProgram("notepad.exe"), system + "\\notepad.exe");
  EXPECT_EQ(platform::SystemProgram("explorer.exe"), windows + "\\explorer.exe");
}

// A program planted in the current folder and on the search path under a tool's name is not run
// for a bare name; the system's own tool runs by its full path.
TEST(SystemProgram, APlantedToolIsNeverRun) {
  testing_support::Sandbox box;
  const std::string planted = box / "ipconfig.exe";
  ASSERT_TRUE(CopyFileW(platform::W(testing_support::BinPath("write_loop")).c_str(), platform::W(planted).c_str(), FALSE));
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(platform::W(box.Path()).c_str()));
  testing_support::ScopedEnv path("PATH", box.Path());
  EXPECT_EQ(platform::RunHidden("ipconfig.exe", {}), -1);
  EXPECT_EQ(platform::RunHidden("ipconfig", {}), -1);
  EXPECT_FALSE(platform::LaunchDetached("ipconfig.exe", {}));
  // The planted copy would exit with 2 (write_loop without its arguments).
  EXPECT_NE(platform::RunHidden(platform::SystemProgram("ipconfig.exe"), {"/flushdns"}), 2);
  SetCurrentDirectoryW(old);
}

}  // namespace
