// The tools that show something to the user run as root with the user's display: only the
// system's own copies run, never one that a folder on the user's PATH offers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "base/files.h"
#include "platform/browser.h"
#include "platform/clipboard.h"
#include "platform/launcher.h"
#include "platform/posix/capture.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/wait_for.h"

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
  // Nor the sign-in page's browser.
  testing::internal::CaptureStderr();
  (void)platform::OpenPageForUser("http://10.77.0.1/login");
  const std::string page = testing::internal::GetCapturedStderr();
  EXPECT_NE(page.find("http://10.77.0.1/login"), std::string::npos) << page;
  EXPECT_FALSE(base::FileExists(box / "xdg-open.ran"));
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

namespace {

// The user nobody as a root client would take it from SUDO_UID=65534.
platform::Identity nobody() {
  testing_support::ScopedEnv uid("SUDO_UID", "65534"), gid("SUDO_GID", "65534"), pk("PKEXEC_UID", std::nullopt);
  return platform::DesktopUser().value_or(platform::Identity{});
}

// A viewer or a browser started for the user runs as them, with their home and name in place of
// root's: a browser with root's HOME would use root's profile.
TEST(DesktopTools, AProgramStartedForTheUserRunsAsThemWithTheirHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root client changes users";
  const platform::Identity user = nobody();
  ASSERT_EQ(user.uid, 65534u);
  ASSERT_FALSE(user.home.empty());
  testing_support::Sandbox box;
  ASSERT_EQ(::chmod(box.Path().c_str(), 0711), 0);
  const std::string out = box / "out";
  ASSERT_TRUE(base::MakeDirs(out));
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
  ASSERT_TRUE(platform::LaunchDetachedAs(platform::SystemProgram("sh"),
                                         {"-c", "echo \"$(id -u) $HOME $USER $LOGNAME\" > " + out + "/said"}, user));
  ASSERT_TRUE(testing_support::WaitFor([&] { return base::FileExists(out + "/said"); }, std::chrono::seconds(10)));
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return base::ReadFile(out + "/said").value_or("") == "65534 " + user.home + " " + user.name + " " + user.name + "\n"; },
      std::chrono::seconds(5)))
      << base::ReadFile(out + "/said").value_or("");
}

// The user is shown a copy of the client's root-only file, in a folder of theirs alone: a link
// planted at the copy's name is replaced, never written through, and a folder at that place that
// someone else made is not used at all.
TEST(DesktopTools, TheUserSeesACopyOfTheirOwnNeverWrittenThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root client changes users";
  const platform::Identity user = nobody();
  ASSERT_EQ(user.uid, 65534u);
  struct stat runtime;
  if (::stat("/run/user/65534", &runtime) == 0) GTEST_SKIP() << "nobody has a runtime folder here";
  const std::string folder = "/tmp/halvarn-view-65534";
  std::filesystem::remove_all(folder);
  testing_support::Sandbox box;
  const std::string file = box / "routes.txt";
  ASSERT_TRUE(base::WriteFileAtomic(file, "example.com 直连\n"));
  const std::string victim = box / "victim";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "root's"));

  auto copy = platform::CopyForUser(file, user);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(*copy, folder + "/routes.txt");
  struct stat st;
  ASSERT_EQ(::lstat(copy->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFile(*copy).value_or(""), "example.com 直连\n");

  ASSERT_EQ(::unlink(copy->c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), copy->c_str()), 0);
  ASSERT_TRUE(platform::CopyForUser(file, user));
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "root's") << "written through the link";
  ASSERT_EQ(::lstat(copy->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  std::filesystem::remove_all(folder);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);  // root's, not the user's
  EXPECT_FALSE(platform::CopyForUser(file, user)) << "a folder of someone else's was used";
  std::filesystem::remove_all(folder);
}

}  // namespace
