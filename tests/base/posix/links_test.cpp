// The elevated client never follows a link that an ordinary program planted in its data folder:
// for core.log, config.json, the report queue and the data folder itself, the link's target
// stays as it was, and what cannot be done without following it fails with a clear error.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "report/reporter.h"
#include "support/loopback_http_server.h"
#include "support/sandbox.h"

namespace {

using testing_support::Sandbox;

void link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }

// A folder elsewhere with one file in it, and a check that both are as they were.
struct Victim {
  explicit Victim(const Sandbox& box) : dir(box / "victim") { box.Write("victim/precious.json", "precious"); }
  std::string file() const { return dir + "/precious.json"; }
  void expectUntouched() const {
    EXPECT_EQ(base::ReadFile(file()).value_or("(gone)"), "precious");
    auto names = base::ListDir(dir, "");
    EXPECT_EQ(names.value_or(std::vector<std::string>{}), std::vector<std::string>{"precious.json"});
  }
  std::string dir;
};

void expectRefused(const base::Result<void>& r) {
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("a link stands there; not followed"), std::string::npos) << r.error().Message();
}

TEST(Links, CoreLogIsNeverFollowed) {
  Sandbox box;
  Victim victim(box);
  box.Write("data/settings.json", "{}");
  link(victim.file(), box / "data/core.log");
  auto log = base::OutputFile::Create(box / "data/core.log");
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().Message().find("a link stands there; not followed"), std::string::npos) << log.error().Message();
  victim.expectUntouched();
}

// Both ways the client writes its files: the plain one, and the one for the core's configuration.
TEST(Links, ConfigIsReplacedNotFollowed) {
  using Write = std::function<bool(const std::string&, std::string_view)>;
  const std::pair<const char*, Write> writers[] = {
      {"WriteFileAtomic",
       [](const std::string& p, std::string_view b) { return !!base::WriteFileAtomic(p, b); }},
      {"WriteProtectedFile",
       [](const std::string& p, std::string_view b) { return !!base::WriteProtectedFile(p, b); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    Sandbox box;
    Victim victim(box);
    box.Write("data/settings.json", "{}");
    link(victim.file(), box / "data/config.json");
    ASSERT_TRUE(write(box / "data/config.json", "{\"log\":{}}"));
    EXPECT_FALSE(base::IsLink(box / "data/config.json"));
    EXPECT_EQ(box.Read("data/config.json"), "{\"log\":{}}");
    victim.expectUntouched();
  }
}

// The data folder itself made a link: nothing is created, written or emptied through it.
TEST(Links, ALinkedDataFolderIsRefused) {
  Sandbox box;
  Victim victim(box);
  link(victim.dir, box / "data");
  expectRefused(base::MakeDirs(box / "data"));
  expectRefused(base::WriteFileAtomic(box / "data/config.json", "{}"));
  auto log = base::OutputFile::Create(box / "data/core.log");
  EXPECT_FALSE(log);
  EXPECT_FALSE(base::ReadOwnFile(box / "data/precious.json"));
  victim.expectUntouched();
}

// A reports folder that is a link, or a queue entry that is one: the reporter writes nothing
// there, and reads, posts and deletes nothing of the target's.
TEST(Links, TheReportQueueFollowsNoLink) {
  Sandbox box;
  Victim victim(box);
  testing_support::LoopbackHttpServer collector;
  collector.SetReply(testing_support::HttpReply::Status(204));
  auto r = report::Reporter::Create();
  r->serverEndpoint = collector.URL("/api/report");

  r->Dir = box / "data/reports";
  ASSERT_TRUE(base::MakeDirs(box / "data"));
  link(victim.dir, r->Dir);
  r->EnqueueNow("crash", "x");
  r->Flush();
  victim.expectUntouched();

  ASSERT_EQ(::unlink(r->Dir.c_str()), 0);
  ASSERT_TRUE(base::MakeDirs(r->Dir));
  link(victim.file(), r->Dir + "/1740816309000000000-0a1b2c3d.json");
  r->Flush();
  victim.expectUntouched();
  for (const auto& req : collector.Requests()) EXPECT_EQ(req.body.find("precious"), std::string::npos);
  EXPECT_EQ(collector.RequestCount(), 0u);
  EXPECT_FALSE(base::FileExists(r->Dir + "/1740816309000000000-0a1b2c3d.json")) << "the link itself is dropped";
}

TEST(Links, AnOwnFolderOthersCouldEnterIsMadePrivateAgain) {
  Sandbox box;
  ASSERT_TRUE(base::MakeDirs(box / "data"));
  ASSERT_EQ(::chmod((box / "data").c_str(), 0777), 0);
  ASSERT_TRUE(base::MakeDirs(box / "data"));
  EXPECT_EQ(base::FileMode(box / "data"), 0700);
}

// Only the folder asked for: a parent that exists is a shared folder of someone's (/tmp, /run when
// the client runs as root) and keeps its permission, while the new folders below it are private.
TEST(Links, AParentThatExistsKeepsItsPermission) {
  Sandbox box;
  ASSERT_TRUE(base::MakeDirs(box / "shared"));
  ASSERT_EQ(::chmod((box / "shared").c_str(), 01777), 0);
  ASSERT_TRUE(base::MakeDirs(box / "shared/halvarnvpn/run"));
  EXPECT_EQ(base::FileMode(box / "shared"), 01777);
  EXPECT_EQ(base::FileMode(box / "shared/halvarnvpn"), 0700);
  EXPECT_EQ(base::FileMode(box / "shared/halvarnvpn/run"), 0700);
}

}  // namespace
