// Where a root client puts the files its core reads: in the data folder when no one but root can
// change anything on the way to it, else in a folder of root's own under /run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "support/sandbox.h"

namespace {

using testing_support::Sandbox;

struct Layout {
  const char* name;
  // Lays out box/top (and box/top/data unless told otherwise) as the case needs.
  void (*make)(const Sandbox& box, uid_t user);
  const char* dataDir;  // relative to the box
  bool keptInDataDir;
};

void plain(const Sandbox& box, uid_t) { ASSERT_TRUE(base::MakeDirs(box / "top/data")); }
void userData(const Sandbox& box, uid_t user) {
  plain(box, user);
  ASSERT_EQ(::chown((box / "top/data").c_str(), user, user), 0);
}
void userAbove(const Sandbox& box, uid_t user) {
  plain(box, user);
  ASSERT_EQ(::chown((box / "top").c_str(), user, user), 0);
}
void openAbove(const Sandbox& box, uid_t user) {
  plain(box, user);
  ASSERT_EQ(::chmod((box / "top").c_str(), 0777), 0);
}
void stickyAbove(const Sandbox& box, uid_t user) {
  plain(box, user);
  ASSERT_EQ(::chmod((box / "top").c_str(), 01777), 0);
}
void groupAbove(const Sandbox& box, uid_t user) {
  plain(box, user);
  ASSERT_EQ(::chmod((box / "top").c_str(), 0775), 0);
}
void linkedData(const Sandbox& box, uid_t user) {
  plain(box, user);
  ASSERT_EQ(::symlink((box / "top/data").c_str(), (box / "top/via").c_str()), 0);
}
void notYetMade(const Sandbox& box, uid_t) { ASSERT_TRUE(base::MakeDirs(box / "top")); }
void notYetMadeInUsers(const Sandbox& box, uid_t user) {
  notYetMade(box, user);
  ASSERT_EQ(::chown((box / "top").c_str(), user, user), 0);
}

TEST(ProtectedDir, TheDataFolderOnlyWhenNoOneButRootCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root client moves its core's files";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const Layout layouts[] = {
      {"root's all the way", plain, "top/data", true},
      {"the data folder is a user's", userData, "top/data", false},
      {"a folder above it is a user's", userAbove, "top/data", false},
      {"anyone may write in a folder above it", openAbove, "top/data", false},
      {"a folder above it is shared under the sticky bit, as /tmp", stickyAbove, "top/data", true},
      {"a group may write in a folder above it", groupAbove, "top/data", false},
      {"it is reached through a link", linkedData, "top/via", false},
      {"it is not made yet, in root's folder", notYetMade, "top/data", true},
      {"it is not made yet, in a user's folder", notYetMadeInUsers, "top/data", false},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    Sandbox box;
    ASSERT_EQ(::chmod(box.Path().c_str(), 0755), 0);
    l.make(box, nobody->pw_uid);
    const std::string data = box / l.dataDir;
    const std::string dir = base::ProtectedDir(data);
    if (l.keptInDataDir) {
      EXPECT_EQ(dir, data);
      continue;
    }
    EXPECT_TRUE(dir.starts_with("/run/halvarnvpn/")) << dir;
    EXPECT_EQ(base::ProtectedDir(data), dir) << "the same folder every time";
    EXPECT_NE(base::ProtectedDir(box / "top/other"), dir) << "one folder per data folder";
    // Writing into it makes it root's alone; writing into the data folder itself is refused.
    auto held = base::WriteProtectedFile(base::JoinPath(dir, "config.json"), "{}");
    ASSERT_TRUE(held) << held.error().Message();
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(base::FileMode(base::JoinPath(dir, "config.json")), 0600);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ::rmdir(base::DirName(dir).c_str());  // unless a client running on the machine has files there
    auto refused = base::WriteProtectedFile(base::JoinPath(data, "config.json"), "{}");
    ASSERT_FALSE(refused);
    const std::string why = refused.error().Message();
    EXPECT_TRUE(why.find("another user could change its folder") != std::string::npos ||
                why.find("a link stands there; not followed") != std::string::npos)
        << why;
  }
}

}  // namespace
