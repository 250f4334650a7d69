// The tools that show something to the user run as root with the user's display: only the
// system's own copies run, never one that a folder on the user's PATH offers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/clipboard.h"
#include "platform/launcher.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;

TEST(DesktopTools, ToolsOnThePathAreNotRun) {
  for (const char* tool : {"xdg-open", "xclip", "wl-paste"}) {
    if (!platform::SystemProgram(tool).empty()) GTEST_SKIP() << "the system has its own " << tool;
  }
  testing_support::Sandbox box;
  // Each planted tool would answer as the real one does, and leave a mark.
  for (const char* tool : {"xdg-open", "xclip", "wl-paste"}) {
    const std::string path = box / tool;
    ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\necho ran > \"$0.ran\"\nprintf planted\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  ScopedEnv path("PATH", box.Path() + ":/usr/bin:/bin");
  ScopedEnv x("DISPLAY", ":99");
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-99");

  auto text = platform::ClipboardText();
  EXPECT_FALSE(text) << "read " << *text;
  if (!text) {
    EXPECT_TRUE(text.error().Is(base::ErrorKind::NotSupported)) << text.error().Message();
  }

  // Not launched, the path is printed for the user instead.
  testing::internal::CaptureStderr();
  platform::OpenForUser(platform::OpenAs::Folder, box.Path());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Tessevo: " + box.Path()), std::string::npos) << said;
  EXPECT_FALSE(base::FileExists(box / "xclip.ran"));
  EXPECT_FALSE(base::FileExists(box / "wl-paste.ran"));
}

}  // namespace
