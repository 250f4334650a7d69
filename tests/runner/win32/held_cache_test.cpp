// The elevated client hands the core a cache in the user's data folder, which the core opens by
// name, following what it finds there, and writes itself. The client holds it from its first
// start until the runner is gone: every core uses it as ever, but no other program can remove
// it, rename it or put something in its place, so the core never writes another file.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/wstr.h"
#include "runner/runner_world.h"
#include "support/loopback_http_server.h"

namespace {

using namespace runner_test;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;

DWORD deleteError(const std::string& path) {
  return DeleteFileW(platform::W(path).c_str()) ? 0 : GetLastError();
}

TEST(HeldCache, EveryCoreWritesItNoOtherProgramMovesIt) {
  RunnerWorld w;
  w.importProfile();
  LoopbackHttpServer site;
  site.SetReply(HttpReply::Status(204));
  w.checkSites(site, site, site);
  w.cue({{{"tamper_cache", true}}});
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_TRUE(w.r->Start());
    EXPECT_EQ(w.box.Read("data/fake-core.cache-tamper"),
              "use: done\nremove: refused\nrename: refused\nreplace: refused\n");
    EXPECT_EQ(w.box.Read("data/cache.db"), "cache");
    w.r->Stop();
    EXPECT_EQ(deleteError(w.data("cache.db")), static_cast<DWORD>(ERROR_SHARING_VIOLATION))
        << "let go between runs";
  }
  EXPECT_EQ(w.launches(), 2);

  // The runner gone, so is its hold.
  w.remake([](runner::RunConfig&) {});
  EXPECT_EQ(deleteError(w.data("cache.db")), 0u);
}

TEST(HeldCache, AStartThatCannotHoldItFailsNamingIt) {
  RunnerWorld w;
  w.importProfile();
  // Something at the cache's name that can be neither held nor removed: a folder with a file in it.
  w.box.Write("data/cache.db/inside", "x");
  auto started = w.r->Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Message().find("cache.db"), std::string::npos) << started.error().Message();
  EXPECT_EQ(w.launches(), 0);
  EXPECT_EQ(w.box.Read("data/cache.db/inside"), "x");
}

}  // namespace
