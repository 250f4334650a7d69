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
// intact. The shell's way is taken where a desktop shell runs, else the program is started
// directly. Whether one runs is the machine's, not the test's: under Wine a shell window can come
// and go with other tests' desktops, so the route is checked only where the same shell window (or
// none) was there before and after the start.
TEST(StartViewer, RunsTheProgramWithItsArgumentByEitherRoute) {
  for (const bool useShell : {true, false}) {
    SCOPED_TRACE(useShell ? "shell first" : "direct only");
    testing_support::Sandbox box;
    const std::string made = box / "made by the viewer";
    const HWND shellBefore = GetShellWindow();
    auto route = StartViewer(platform::SystemProgram("cmd.exe"), {"/c", "mkdir", made}, useShell);
    const HWND shellAfter = GetShellWindow();
    ASSERT_TRUE(route) << route.error().Message();
    if (!useShell) {
      EXPECT_EQ(*route, Route::Direct);
    } else if (shellBefore == shellAfter) {
      EXPECT_EQ(*route, shellBefore != nullptr ? Route::DesktopShell : Route::Direct)
          << (shellBefore != nullptr ? "a desktop shell runs" : "no desktop shell");
    }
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
