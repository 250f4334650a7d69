// The runner's record, its state callback, the profile operations and run preparation.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "base/files.h"
#include "report/reporter.h"
#include "runner/runner_world.h"

namespace {

using namespace runner_test;

TEST(RunnerRecord, NewRunnerIsDisconnectedAndReportsNothing) {
  auto r = runner::Runner::Create({});
  EXPECT_EQ(r->State(), State::Disconnected);
  EXPECT_FALSE(r->Health().Applied());
  EXPECT_EQ(r->Status().attempt, 0);
  r->checks().Report("crash", "no reporter: nothing happens");
  EXPECT_TRUE(r->Routes().empty());
}

TEST(RunnerRecord, StateCallbackRunsAfterTheLockAndSeesTheNewState) {
  auto r = runner::Runner::Create({});
  std::vector<StateChange> seen;
  r->Listen([&](const runner::Snapshot& snap) {
    // Reading the state (and the mode, under the same lock) from inside the callback must work.
    EXPECT_EQ(r->Snapshot().status, snap.status);
    seen.push_back({snap.status.state, runner::Describe(snap) + "|" + r->Mode()});
  });
  r->SetMode("global");
  // Posting events straight to the supervisor takes the run through its states without a core
  // process. This start opens run 1, the number the two later events carry.
  ASSERT_TRUE(r->supervisor().Post({.kind = runner::EventKind::Start}).started);
  (void)r->supervisor().Post({.kind = runner::EventKind::Launched, .run = 1});  // nothing the user sees
  (void)r->supervisor().Post({.kind = runner::EventKind::Ready, .run = 1});
  // Three events give two entries: Launched is not reported, and Ready changes only the detail,
  // from starting to checking, while the state stays Connecting. SetMode reports nothing either,
  // though the listener was already in place.
  EXPECT_EQ(seen, (std::vector<StateChange>{{State::Connecting, "starting|global"},
                                            {State::Connecting, "checking|global"}}));
}

TEST(RunnerRecord, ModeAndBypassListAreSafeToReplaceWhileOthersRead) {
  auto r = runner::Runner::Create({});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const std::string m = r->Mode();
      // Empty is allowed because the reader can get here before the first SetMode.
      EXPECT_TRUE(m.empty() || m == "smart" || m == "global") << m;
      const auto list = r->BypassProcess();
      // The reader may see the old list or the new one but no mix: a size of 1 would be a
      // half-replaced list. Mode and list are set by separate calls, so the two are not expected
      // to match each other.
      EXPECT_TRUE(list.empty() || list.size() == 2);
      (void)r->Snapshot();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    r->SetMode(i % 2 ? "global" : "smart");
    r->SetBypassProcess(i % 2 ? std::vector<std::string>{"a.exe", "直播伴侣.exe"} : std::vector<std::string>{});
  }
  done = true;
  reader.join();
}

TEST(RunnerProfile, LoadWithoutProfileAndImportOverDataDir) {
  RunnerWorld w;
  auto none = w.r->LoadProfile();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no profile imported yet");
  auto bad = w.r->ImportProfile("vless://not-a-profile");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(base::ErrorKind::InvalidProfile));
  EXPECT_FALSE(base::FileExists(w.r->Config().ProfilePath()));
  w.importProfile();
  // The runner was made before this import, which writes to the data folder without going through
  // it. A load that succeeds now shows that the earlier "no profile" result was not kept.
  auto loaded = w.r->LoadProfile();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Server, "127.0.0.1");
  EXPECT_EQ(w.r->Config().ProfilePath(), base::JoinPath(w.dataDir(), "profile.json"));
}

TEST(RunnerPrepare, EachRunGetsFreshCredentialsAndItsOwnConfig) {
  RunnerWorld w;
  w.importProfile();
  w.r->SetMode("global");
  w.r->SetBypassProcess({"直播伴侣.exe"});
  auto first = w.r->supervisor().Generate();
  ASSERT_TRUE(first) << first.error().Message();
  // Copied before the second Generate, so that the values of both runs can be compared.
  const auto a = w.r->supervisor().Params();
  ASSERT_TRUE(w.r->supervisor().Generate());
  const auto b = w.r->supervisor().Params();

  for (const auto& p : {a, b}) {
    EXPECT_TRUE(RE2::FullMatch(p.user, "r[0-9a-f]{12}")) << p.user;
    EXPECT_TRUE(RE2::FullMatch(p.pass, "[0-9a-f]{32}")) << p.pass;
    EXPECT_TRUE(RE2::FullMatch(p.secret, "[0-9a-f]{32}")) << p.secret;
    EXPECT_GT(p.port, 0);
    EXPECT_GT(p.clash, 0);
  }
  // The ports are left out of this comparison: nothing here requires the second run to get
  // different ones.
  EXPECT_NE(a.user, b.user);
  EXPECT_NE(a.pass, b.pass);
  EXPECT_NE(a.secret, b.secret);

  // config.json holds the last run's values, the mode and the bypass list, and only the owner may
  // read it.
  const auto cfg = nlohmann::json::parse(w.box.Read("data/config.json"));
  const nlohmann::json* in = nullptr;
  for (const auto& i : cfg["inbounds"]) {
    if (i["tag"] == "report-in") in = &i;
  }
  ASSERT_NE(in, nullptr);
  EXPECT_EQ((*in)["listen_port"], b.port);
  EXPECT_EQ((*in)["users"][0]["username"], b.user);
  EXPECT_EQ((*in)["users"][0]["password"], b.pass);
  EXPECT_EQ(cfg["experimental"]["clash_api"]["external_controller"], "127.0.0.1:" + std::to_string(b.clash));
  EXPECT_EQ(cfg["experimental"]["clash_api"]["secret"], b.secret);
  EXPECT_EQ(cfg["route"]["find_process"], true);
  EXPECT_EQ(cfg["dns"]["rules"].size(), 1u) << "global mode keeps only the bypass rule";
  // The core changes its working folder first, so the paths it is given stand on their own.
  const std::string cache = cfg["experimental"]["cache_file"]["path"].get<std::string>();
  // Absolute on either platform: a leading slash, or a colon at index 1 as in C:\data.
  EXPECT_TRUE(cache.starts_with("/") || cache.find(':') == 1) << cache;
#ifndef _WIN32
  EXPECT_EQ(base::FileMode(w.r->Config().ConfigPath()), 0600);
#endif
}

TEST(RunnerPrepare, FailuresWriteNothing) {
  RunnerWorld w;
  auto none = w.r->supervisor().Generate();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no profile imported yet");
  EXPECT_FALSE(base::FileExists(w.r->Config().ConfigPath()));

  w.importProfile();
  ASSERT_TRUE(w.r->supervisor().Generate());
  // Each successful Generate draws new credentials, so even a complete rewrite would differ from
  // these bytes. Equality at the end therefore shows that the file was left alone.
  const std::string before = w.box.Read("data/config.json");
  // SetMode takes the text unchecked and Generate refuses it. Modes are matched with case, so
  // "Global" is unknown where "global" works.
  w.r->SetMode("Global");
  auto bad = w.r->supervisor().Generate();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown mode \"Global\"");
  EXPECT_EQ(w.box.Read("data/config.json"), before) << "a failed generation leaves the last file";
}

TEST(RunnerPrepare, ProxyOnlyRunsReplaceTheAdapterByTheLocalProxy) {
  RunnerWorld w;
  w.importProfile();
  // The configuration can still be set here because importProfile writes to the data folder
  // without making the runner. The first use of r below fixes it.
  w.cfg().NoTUN = true;
  w.cfg().MixedPort = 18089;
  ASSERT_TRUE(w.r->supervisor().Generate());
  const auto cfg = nlohmann::json::parse(w.box.Read("data/config.json"));
  // The first inbound keeps the tag tun-in although its type is now mixed, so the tag alone does
  // not tell whether a run has an adapter.
  const auto& tun = cfg["inbounds"][0];
  EXPECT_EQ(tun["tag"], "tun-in");
  EXPECT_EQ(tun["type"], "mixed");
  EXPECT_EQ(tun["listen"], "127.0.0.1");
  EXPECT_EQ(tun["listen_port"], 18089);
}

}  // namespace
