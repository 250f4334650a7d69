// The tools that show something to the user run as root with the user's display: only the
// system's own copies run, never one that a folder on the user's PATH offers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "base/files.h"
#include "platform/clipboard.h"
#include "platform/launcher.h"
#include "platform/posix/capture.h"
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

namespace {

// A root client started through sudo or pkexec runs the clipboard tools as that user.
TEST(DesktopTools, HelpersRunAsTheUserWhoStartedTheClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root client changes users";
  const std::string id = platform::SystemProgram("id");
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> uid;  // who the helper runs as, or none (root stays root)
  } cases[] = {
      {"sudo", {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"PKEXEC_UID", std::nullopt}}, "65534"},
      {"pkexec", {{"SUDO_UID", std::nullopt}, {"SUDO_GID", std::nullopt}, {"PKEXEC_UID", "65534"}}, "65534"},
      {"root's own", {{"SUDO_UID", "0"}, {"SUDO_GID", "0"}, {"PKEXEC_UID", std::nullopt}}, std::nullopt},
      {"a broken number", {{"SUDO_UID", "12ab"}, {"SUDO_GID", "0"}, {"PKEXEC_UID", std::nullopt}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const auto user = platform::DesktopUser();
    ASSERT_EQ(user.has_value(), c.uid.has_value());
    if (!user) continue;
    EXPECT_EQ(platform::RunCaptured(id, {"-u"}, &*user).value_or("(failed)"), *c.uid + "\n");
    EXPECT_EQ(platform::RunCaptured(id, {"-g"}, &*user).value_or("(failed)"), "65534\n");
    // No group of root's goes along.
    const std::string groups = platform::RunCaptured(id, {"-G"}, &*user).value_or("(failed)");
    EXPECT_EQ((" " + groups.substr(0, groups.find('\n')) + " ").find(" 0 "), std::string::npos) << groups;
  }
}

}  // namespace
