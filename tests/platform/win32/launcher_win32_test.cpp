// Viewers for the user: through the desktop's shell when one answers, else started directly.
#include "platform/win32/launcher_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "base/files.h"
#include "platform/desktop_user.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace {

using platform::launcher_win32::Route;
using platform::launcher_win32::StartViewer;

// cmd's mkdir stands in for a viewer: the folder it makes shows that it ran, with its argument
// intact. The shell's way is taken where a desktop shell runs (under Wine: while its explorer
// draws the desktop), else the program is started directly.
TEST(StartViewer, RunsTheProgramWithItsArgumentByEitherRoute) {
  const Route shellFirst = GetShellWindow() != nullptr ? Route::DesktopShell : Route::Direct;
  struct Case {
    const char* name;
    bool useShell;
    Route route;
  } cases[] = {{"shell first", true, shellFirst}, {"direct only", false, Route::Direct}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Sandbox box;
    const std::string made = box / "made by the viewer";
    auto route = StartViewer(platform::SystemProgram("cmd.exe"), {"/c", "mkdir", made}, c.useShell);
    ASSERT_TRUE(route) << route.error().Message();
    EXPECT_EQ(*route, c.route) << (GetShellWindow() != nullptr ? "a desktop shell runs" : "no desktop shell");
    EXPECT_TRUE(testing_support::WaitFor([&] { return base::FileExists(made); }, std::chrono::seconds(30)));
  }
}

TEST(StartViewer, AProgramThatCannotStartDirectlyIsAnError) {
  testing_support::Sandbox box;
  EXPECT_FALSE(StartViewer(box / "missing.exe", {"x"}, false));
}

// Under Wine every process runs as the one user that also owns the shell window.
TEST(DesktopUser, TheClientRunsAsTheDesktopsUser) { EXPECT_TRUE(platform::RunsAsDesktopUser()); }

}  // namespace
