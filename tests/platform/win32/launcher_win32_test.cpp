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
// intact. Asked to use the shell, the viewer goes through a desktop shell where one answers and
// is started directly otherwise. Which of the two happens is the machine's, not the test's: under
// Wine an explorer of another test's desktop may or may not answer the shell's call (and one
// answered while GetShellWindow named none), so either route passes there, and the program must
// run either way. Asked not to, it is always started directly.
TEST(StartViewer, RunsTheProgramWithItsArgumentByEitherRoute) {
  for (const bool useShell : {true, false}) {
    SCOPED_TRACE(useShell ? "shell first" : "direct only");
    testing_support::Sandbox box;
    const std::string made = box / "made by the viewer";
    auto route = StartViewer(platform::SystemProgram("cmd.exe"), {"/c", "mkdir", made}, useShell);
    ASSERT_TRUE(route) << route.error().Message();
    if (!useShell) EXPECT_EQ(*route, Route::Direct);
    EXPECT_TRUE(testing_support::WaitFor([&] { return base::FileExists(made); }, std::chrono::seconds(30)))
        << (*route == Route::DesktopShell ? "through the shell" : "started directly");
  }
}

TEST(StartViewer, AProgramThatCannotStartDirectlyIsAnError) {
  testing_support::Sandbox box;
  EXPECT_FALSE(StartViewer(box / "missing.exe", {"x"}, false));
}

// Under Wine every process runs as the one user that also owns the shell window.
TEST(DesktopUser, TheClientRunsAsTheDesktopsUser) { EXPECT_TRUE(platform::RunsAsDesktopUser()); }

}  // namespace
