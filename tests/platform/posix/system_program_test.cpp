// System tools run as root: they are never found through the current folder or a folder on PATH
// that someone else may fill.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;

// Puts an executable script named name into dir.
void plant(const std::string& dir, const std::string& name) {
  const std::string path = base::JoinPath(dir, name);
  ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// The current folder for one scope.
struct InFolder {
  explicit InFolder(const std::string& dir) : old(base::AbsolutePath(".")) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
  ~InFolder() { (void)::chdir(old.c_str()); }
  std::string old;
};

TEST(SearchPath, OnlyAbsoluteFoldersCount) {
  testing_support::Sandbox box;
  plant(box.Path(), "halvarn-planted-tool");
  InFolder here(box.Path());
  struct Case {
    std::string path;
    bool found;
  };
  const std::vector<Case> cases = {
      {":/usr/bin", false},             // an empty entry in front
      {"/usr/bin:", false},             // and behind
      {"/usr/bin::/bin", false},        // and between
      {".:/usr/bin", false},            // the current folder by name
      {"sub/..:/usr/bin", false},       // a relative folder
      {box.Path() + ":/usr/bin", true}, // the same folder named absolutely is a real entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(platform::OnSearchPath("halvarn-planted-tool"), c.found);
    EXPECT_EQ(platform::RunHidden("halvarn-planted-tool", {}), c.found ? 0 : -1);
  }
}

TEST(SystemProgram, ComesFromTheSystemFoldersWhateverPathSays) {
  testing_support::Sandbox box;
  plant(box.Path(), "sh");
  ScopedEnv path("PATH", box.Path());
  InFolder here(box.Path());
  const std::string sh = platform::SystemProgram("sh");
  EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
  EXPECT_EQ(platform::SystemProgram("halvarn-no-such-tool"), "");
}

}  // namespace
