// The atomic replace waits out a program (a scanner, an indexer) that has the target open for a
// moment, instead of failing at the first try.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "base/files.h"
#include "platform/win32/wstr.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace {

TEST(HeldTarget, TheReplaceWaitsForAScannerToLetGo) {
  testing_support::Sandbox box;
  const std::string path = box / "settings.json";
  ASSERT_TRUE(base::WriteFileAtomic(path, "old"));
  // Opened as scanners open files: reading, sharing reading and writing but not deletion, so
  // nothing can take the file's place while it is open.
  HANDLE scanner = CreateFileW(platform::W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  base::Result<void> written;
  std::thread writer([&] { written = base::WriteFileAtomic(path, "new"); });
  // The writer's temporary file stands beside the target while it tries to replace it.
  const bool trying = testing_support::WaitFor([&] {
    auto names = base::ListDir(box.Path(), "");
    return names && names->size() == 2;
  });
  CloseHandle(scanner);
  writer.join();
  EXPECT_TRUE(trying) << "no temporary file appeared";
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(base::ReadFile(path).value_or(""), "new");
}

}  // namespace
