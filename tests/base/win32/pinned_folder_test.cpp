// The data folder, pinned: held open sharing no deletion, so no program can move it away or
// remove it to put a junction in its place while the client runs, and the client's writes land in
// it. (Windows also refuses to rename a folder above one held this way; Wine does not, so that
// part is not asked here.)
#include <windows.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/win32/wstr.h"
#include "support/sandbox.h"

namespace {

using platform::W;

TEST(PinnedFolder, CannotBeMovedOrRemovedAndTheWritesLandInIt) {
  testing_support::Sandbox box;
  const std::string data = box / "HalvarnVPN";
  ASSERT_TRUE(base::MakeDirs(data));
  auto pinned = base::PinFolder(data);
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_TRUE(base::PinFolder(data)) << "a second pin of the same folder";

  EXPECT_FALSE(MoveFileExW(W(data).c_str(), W(data + ".moved").c_str(), 0)) << "the pinned folder was moved";
  EXPECT_FALSE(RemoveDirectoryW(W(data).c_str())) << "the pinned folder was removed";
  const std::string file = base::JoinPath(data, "settings.json");
  ASSERT_TRUE(base::WriteFileAtomic(file, "mine"));
  EXPECT_EQ(base::ReadOwnFile(file).value_or(""), "mine");
  EXPECT_FALSE(base::FileExists(data + ".moved"));
  EXPECT_TRUE(base::RemoveFile(file));
}

TEST(PinnedFolder, AFolderThatIsNotThereOrIsAFileIsRefused) {
  testing_support::Sandbox box;
  EXPECT_FALSE(base::PinFolder(box / "missing"));
  ASSERT_TRUE(base::WriteFileAtomic(box / "a file", "x"));
  EXPECT_FALSE(base::PinFolder(box / "a file")) << "a file was pinned as a folder";
}

}  // namespace
