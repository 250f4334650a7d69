// The elevated client reads its own files in the user's data folder only as plain files of one
// name within a bound: another name of a file elsewhere, a folder, or a file without a sensible
// end is refused and nothing of it is read; the core log's tail follows the same rule.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "platform/win32/wstr.h"
#include "report/scrub.h"
#include "support/sandbox.h"

namespace {

using platform::W;

TEST(OwnFile, OnlyAPlainFileOfOneNameWithinItsBoundIsRead) {
  struct Case {
    const char* what;
    std::function<void(const testing_support::Sandbox&, const std::string& path)> plant;
    bool read;
  };
  const Case cases[] = {
      {"a plain file", [](const testing_support::Sandbox&, const std::string& path) {
         ASSERT_TRUE(base::WriteFileAtomic(path, "secret"));
       }, true},
      {"another name of a file elsewhere",
       [](const testing_support::Sandbox& box, const std::string& path) {
         box.Write("elsewhere/precious", "secret");
         ASSERT_TRUE(CreateHardLinkW(W(path).c_str(), W(box / "elsewhere/precious").c_str(), nullptr))
             << GetLastError();
       },
       false},
      {"a folder", [](const testing_support::Sandbox&, const std::string& path) {
         ASSERT_TRUE(CreateDirectoryW(W(path).c_str(), nullptr)) << GetLastError();
       }, false},
      {"a file past the bound", [](const testing_support::Sandbox&, const std::string& path) {
         ASSERT_TRUE(base::WriteFileAtomic(path, std::string(2 << 20, '\n') + "secret"));
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::Sandbox box;
    ASSERT_TRUE(base::MakeDirs(box / "data"));
    const std::string path = box / "data/core.log";
    c.plant(box, path);
    auto bytes = base::ReadOwnFile(path);
    EXPECT_EQ(bytes.has_value(), c.read) << (bytes ? *bytes : bytes.error().Message());
    // The tail reads only a window, so a long log is still read; the other refusals hold.
    const bool tailed = !report::TailFile(path, 40).empty();
    EXPECT_EQ(tailed, c.read || std::string(c.what) == "a file past the bound");
  }
}

}  // namespace
