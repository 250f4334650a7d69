// The elevated client writes the core's configuration into the user's data folder, where every
// program of the user's may write. From the write until the start has ended (the core has read
// it and answered), the client holds it: another program can neither write it nor put a file of
// its own in its place. Once the start is over it lets go, so the next start can write it again.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/wstr.h"
#include "runner/runner_world.h"
#include "support/loopback_http_server.h"
#include "support/wait_for.h"

namespace {

using namespace runner_test;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::WaitFor;

bool writable(const std::string& path) {
  HANDLE h = CreateFileW(platform::W(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

TEST(HeldConfig, NoOtherProgramChangesItWhileTheCoreStarts) {
  RunnerWorld w;
  w.importProfile();
  LoopbackHttpServer site;
  site.SetReply(HttpReply::Status(204));
  w.checkSites(site, site, site);
  w.cue({{{"tamper", true}}});
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_TRUE(w.r->Start());
    EXPECT_EQ(w.box.Read("data/fake-core.tamper"), "write: refused\nreplace: refused\n");
    EXPECT_TRUE(WaitFor([&] { return writable(w.r->Config().ConfigPath()); })) << "still held after the start";
    w.r->Stop();
  }
  EXPECT_EQ(w.launches(), 2);
}

}  // namespace
