// Launching and supervising the core, with the stand-in core and shortened timing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "net/tcp.h"
#include "platform/process.h"
#include "report/reporter.h"
#include "runner/runner_world.h"
#include "support/fake_core_os.h"
#include "support/loopback_http_server.h"
#include "support/must.h"
#include "support/wait_for.h"

namespace {

using namespace runner_test;
using nlohmann::json;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::Must;
using testing_support::WaitFor;

const char* const kNotStarted = "core did not start; see core.log";

class LifecycleTest : public testing::Test {
 protected:
  void SetUp() override {
    w.importProfile();
    for (auto* s : {&coreSite, &foreign, &dom}) s->SetReply(HttpReply::Status(204));
    w.checkSites(coreSite, foreign, dom);
    reporter = QueueOnlyReporter(w.box / "reports");
    w.cfg().Reporter = reporter;
  }
  void TearDown() override {
    w.r->Stop();
    EXPECT_TRUE(w.r->WaitIdle(20s));
    EXPECT_TRUE(reporter->WaitIdle(20s));
    for (int pid : w.corePids()) {
      EXPECT_FALSE(testing_support::ProcessAlive(pid)) << "core " << pid << " outlived the test";
      testing_support::KillProcess(pid);
    }
  }

  // The queued reports as (type, detail), oldest first.
  std::vector<std::pair<std::string, std::string>> reports() {
    EXPECT_TRUE(reporter->WaitIdle(20s));
    std::vector<std::pair<std::string, std::string>> out;
    auto names = base::ListDir(reporter->Dir, ".json");
    for (const std::string& name : names ? *names : std::vector<std::string>{}) {
      const auto j = json::parse(
          Must(base::ReadFile(base::JoinPath(reporter->Dir, name)), "reading queued report " + name));
      out.emplace_back(j["error_type"], j["detail"]);
    }
    return out;
  }
  std::vector<std::string> reportTypes() {
    std::vector<std::string> out;
    for (const auto& [type, detail] : reports()) out.push_back(type);
    return out;
  }

  RunnerWorld w;
  LoopbackHttpServer coreSite, foreign, dom;
  std::shared_ptr<report::Reporter> reporter;
};

TEST_F(LifecycleTest, StartChecksStopsAndLeavesNothingRunning) {
  w.cue({{{"lines", {"INFO sing-box started (0.31s)", "with CR LF\r", "", "last"}}}});
  ASSERT_TRUE(w.r->Start());
  EXPECT_EQ(w.r->State(), State::Connected);
  ASSERT_EQ(w.launches(), 1);
  // A second Start while a core is registered changes nothing.
  ASSERT_TRUE(w.r->Start());
  EXPECT_EQ(w.launches(), 1);
  EXPECT_EQ(w.dnsUp.load(), 1);

  // The command line the core was given.
  const std::string args = w.box.Read("data/fake-core.args");
  EXPECT_NE(args.find("\nrun\n-c\n"), std::string::npos) << args;
  EXPECT_NE(args.find("config.json\n-D\n"), std::string::npos) << args;
  EXPECT_TRUE(args.ends_with("\n--disable-color\n")) << args;

  // Its output reached core.log line by line, CR LF lines with a line feed alone.
  EXPECT_TRUE(WaitFor([&] { return w.box.Read("data/core.log").find("last\n") != std::string::npos; }));
  EXPECT_EQ(w.box.Read("data/core.log"), "INFO sing-box started (0.31s)\nwith CR LF\n\nlast\n");

  w.r->Stop();
  EXPECT_EQ(w.r->State(), State::Disconnected);
  EXPECT_EQ(w.Changes(), (std::vector<StateChange>{{State::Connecting, "starting"},
                                                   {State::Connecting, "checking"},
                                                   {State::Connected, "connected"},
                                                   {State::Disconnected, "disconnected"}}));
  EXPECT_TRUE(w.r->WaitIdle(1s)) << "a task of the run is still alive after Stop";
  EXPECT_FALSE(testing_support::ProcessAlive(w.corePids()[0]));
  EXPECT_EQ(w.dnsDown.load(), 1);
  EXPECT_TRUE(reports().empty()) << "an exit that Stop asked for is never reported";
  // Stop without a core: the DNS is flushed again and the state stays.
  w.r->Stop();
  EXPECT_EQ(w.dnsDown.load(), 2);
  EXPECT_EQ(w.r->State(), State::Disconnected);
}

TEST_F(LifecycleTest, PreparationAndLaunchFailures) {
  w.cfg().CoreBin = w.box / "install/missing-core";
  // No profile: nothing launched, core.log untouched.
  ASSERT_TRUE(base::RemoveFile(w.data("profile.json")));
  w.box.Write("data/core.log", "previous run\n");
  auto none = w.r->Start();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no profile imported yet");
  EXPECT_EQ(w.Changes().back(), (StateChange{State::Disconnected, "no profile imported yet"}));
  EXPECT_EQ(w.box.Read("data/core.log"), "previous run\n");

  // No core program: reported as "other", core.log emptied.
  w.importProfile();
  auto missing = w.r->Start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(w.Changes().back(), (StateChange{State::Disconnected, missing.error().Message()}));
  EXPECT_EQ(w.box.Read("data/core.log"), "");
  const auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "other");
  EXPECT_TRUE(got[0].second.starts_with("start core: ")) << got[0].second;
  EXPECT_EQ(w.dnsUp.load(), 0);
}

TEST_F(LifecycleTest, ProxyOnlyRunsTouchNoDNS) {
  w.cfg().NoTUN = true;
  w.cfg().MixedPort = Must(net::FreePort());
  ASSERT_TRUE(w.r->Start());
  EXPECT_EQ(w.r->State(), State::Connected);
  w.r->Stop();
  EXPECT_EQ(w.dnsUp.load(), 0);
  EXPECT_EQ(w.dnsDown.load(), 0);
}

TEST_F(LifecycleTest, CoreThatDiesDuringTheReadinessWaitIsReconnected) {
  w.cue({{{"listen", false}, {"exit_after_ms", 50}, {"exit_code", 3}}, json::object()});
  auto r = w.r->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kNotStarted);
  // The exit watcher counted it and the reconnect brings up the second launch.
  ASSERT_TRUE(w.WaitChange(State::Connected, "connected"));
  const auto changes = w.Changes();
  EXPECT_NE(std::find(changes.begin(), changes.end(), StateChange{State::Connecting, "reconnecting (1/3)"}),
            changes.end());
  EXPECT_EQ(w.launches(), 2);
  const auto got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "crash");
  EXPECT_TRUE(got[0].second.starts_with("core exited unexpectedly (exit status 3)")) << got[0].second;
}

TEST_F(LifecycleTest, StopDuringTheReadinessWaitAndDuringTheCheck) {
  w.cue({{{"listen", false}}});
  std::thread stopper([&] {
    ASSERT_TRUE(WaitFor([&] { return w.launches() == 1; }));
    w.r->Stop();
  });
  auto r = w.r->Start();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kNotStarted);
  EXPECT_EQ(w.r->State(), State::Disconnected);
  EXPECT_EQ(w.Changes().back(), (StateChange{State::Disconnected, "disconnected"}));

  // During the check: the core answers, the checks never pass.
  w.cue({json::object()});
  w.ClearChanges();
  coreSite.SetReply(HttpReply::Status(503));
  std::thread stopper2([&] {
    ASSERT_TRUE(w.WaitChange(State::Connecting, "checking"));
    w.r->Stop();
  });
  auto r2 = w.r->Start();
  stopper2.join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "core stopped while checking");
  EXPECT_EQ(w.r->State(), State::Disconnected);
  EXPECT_TRUE(reports().empty());
}

TEST_F(LifecycleTest, ACheckThatNeverPassesEndsDegradedAtTheDeadline) {
  w.cfg().checkDeadline = 300ms;
  foreign.SetReply(HttpReply::Status(503));
  ASSERT_TRUE(w.r->Start());
  EXPECT_EQ(w.r->State(), State::Degraded);
  EXPECT_EQ(w.Changes().back(), (StateChange{State::Degraded, "degraded: foreign"}));
  EXPECT_EQ(reportTypes(), std::vector<std::string>{"routing_fail"});
}

TEST_F(LifecycleTest, FourUnexpectedExitsInARowGiveUp) {
  w.cue({{{"listen", false}, {"exit_after_ms", 30}}});
  EXPECT_FALSE(w.r->Start());
  ASSERT_TRUE(w.WaitChange(State::Disconnected, "core exited: see core.log"));
  ASSERT_TRUE(w.r->WaitIdle(10s));
  std::vector<std::string> seen;
  for (const auto& c : w.Changes()) {
    if (c.detail.starts_with("reconnecting") || c.detail == "core exited: see core.log") seen.push_back(c.detail);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"reconnecting (1/3)", "reconnecting (2/3)", "reconnecting (3/3)",
                                            "core exited: see core.log"}));
  EXPECT_EQ(w.launches(), 4);
  EXPECT_EQ(reportTypes(), std::vector<std::string>(4, "crash"));
}

TEST_F(LifecycleTest, AHealthyProbeStartsTheCountAgain) {
  w.cue({{{"listen", false}, {"exit_after_ms", 30}},
         {{"listen", false}, {"exit_after_ms", 30}},
         {{"exit_after_ms", 1500}},  // comes up, is found healthy, then dies
         {{"listen", false}, {"exit_after_ms", 30}},
         json::object()});
  EXPECT_FALSE(w.r->Start());
  ASSERT_TRUE(WaitFor([&] { return w.launches() == 5 && w.r->State() == State::Connected; }, 30s));
  std::vector<std::string> seen;
  for (const auto& c : w.Changes()) {
    // The health loop refreshes a connected line every cycle; one entry per stretch is enough.
    const bool wanted = c.detail.starts_with("reconnecting") || c.detail == "connected";
    if (wanted && (seen.empty() || seen.back() != c.detail)) seen.push_back(c.detail);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"reconnecting (1/3)", "reconnecting (2/3)", "connected",
                                            "reconnecting (1/3)", "reconnecting (2/3)", "connected"}));
}

TEST_F(LifecycleTest, StopCancelsAPendingReconnect) {
  // The core ends when the test kills it, after Start has returned, and the reconnect's wait ends
  // only when the test says so: no step depends on how fast the machine runs.
  auto& waits = w.manualReconnects();
  ASSERT_TRUE(w.r->Start());
  w.killCore();
  ASSERT_TRUE(w.WaitChange(State::Connecting, "reconnecting (1/3)"));
  ASSERT_TRUE(waits.WaitBegun(1));
  w.r->Stop();
  EXPECT_EQ(w.r->Status().attempt, 0);
  EXPECT_TRUE(waits.WaitCancelled(1)) << "the pending reconnect ends as cancelled";
  waits.Fire();  // a reconnect that survived the Stop would launch now
  ASSERT_TRUE(w.r->WaitIdle(5s)) << "the cancelled reconnect task ends at once";
  EXPECT_EQ(w.launches(), 1);
  EXPECT_EQ(w.r->State(), State::Disconnected);
}

TEST_F(LifecycleTest, RestartsComeAfterThreeSixAndNineSecondsThenGiveUp) {
  const auto fixed = runner::RunConfig{}.reconnectDelay;
  ASSERT_EQ(fixed, 3s);
  w.cfg().reconnectDelay = fixed;
  auto& waits = w.manualReconnects(/*fireAtOnce=*/true);  // each delay is recorded, not waited for
  w.cue({{{"listen", false}, {"exit_after_ms", 30}}});
  EXPECT_FALSE(w.r->Start());
  ASSERT_TRUE(w.WaitChange(State::Disconnected, "core exited: see core.log"));
  ASSERT_TRUE(w.r->WaitIdle(10s));
  const auto delays = waits.Delays();
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{3s, 6s, 9s}));
  std::chrono::milliseconds waited{0};
  for (auto d : delays) waited += d;
  EXPECT_EQ(waited, 18s) << "the client gives up 18 s after the first exit";
  EXPECT_EQ(w.launches(), 4);
}

TEST_F(LifecycleTest, AStartByHandCancelsAPendingReconnect) {
  auto& waits = w.manualReconnects();
  ASSERT_TRUE(w.r->Start());
  w.killCore();
  ASSERT_TRUE(w.WaitChange(State::Connecting, "reconnecting (1/3)"));
  ASSERT_TRUE(waits.WaitBegun(1));
  ASSERT_TRUE(w.r->Start());  // the user connects by hand during the wait
  EXPECT_EQ(w.launches(), 2);
  EXPECT_TRUE(waits.WaitCancelled(1)) << "the reconnect that the manual start replaced is cancelled";

  // The new core crashes too; then the user disconnects. No reconnect may be left to fire.
  w.ClearChanges();
  w.killCore();
  ASSERT_TRUE(w.WaitChange(State::Connecting, "reconnecting (1/3)"));
  ASSERT_TRUE(waits.WaitBegun(2));
  w.r->Stop();
  waits.Fire();
  ASSERT_TRUE(w.r->WaitIdle(10s));
  EXPECT_EQ(w.launches(), 2) << "a reconnect launched a core after the user disconnected";
  EXPECT_EQ(w.r->State(), State::Disconnected);
  for (int pid : w.corePids()) EXPECT_FALSE(testing_support::ProcessAlive(pid));
}

// Stop ends in "not connected" from every phase of a run: no core, no pending reconnect, nothing
// launched afterwards, and the state callback's last word is "disconnected".
TEST_F(LifecycleTest, StopFromEveryPhaseEndsNotConnected) {
  auto& waits = w.manualReconnects();
  struct Case {
    const char* phase;
    nlohmann::json cue;
    int coreStatus;      // the core check's reply
    int stopAtStarting;  // Stop from inside the state callback at this "starting" (0: not so)
    bool crash;          // the core is killed once Start has returned, and the reconnect waits
    bool fire;           // then the wait is fired, so the reconnect's start begins
    StateChange stopAt;  // otherwise Stop once this change has been seen
  };
  const json plain = json::array({json::object()});
  const json silent = json::array({{{"listen", false}}});
  // A core that ignores termination lives long enough to be counted, should one launch.
  const json stubborn = json::array({{{"ignore_term", true}}});
  const StateChange reconnecting{State::Connecting, "reconnecting (1/3)"};
  const Case cases[] = {
      {"preparing", stubborn, 204, 1, false, false, {}},
      {"readiness wait", silent, 204, 0, false, false, {State::Connecting, "starting"}},
      {"checking", plain, 503, 0, false, false, {State::Connecting, "checking"}},
      {"connected", plain, 204, 0, false, false, {State::Connected, "connected"}},
      {"degraded", plain, 503, 0, false, false, {State::Degraded, "*"}},
      {"reconnect wait", plain, 204, 0, true, false, reconnecting},
      {"restart preparing", stubborn, 204, 2, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    w.cue(c.cue);
    coreSite.SetReply(HttpReply::Status(c.coreStatus));
    w.remake([&](runner::RunConfig& cfg) { cfg.checkDeadline = c.stopAt.state == State::Degraded ? 200ms : 20s; });
    w.ClearChanges();
    const int before = w.launches();
    std::atomic<int> startings{0};
    w.setOnChange([&](const StateChange& ch) {
      if (c.stopAtStarting > 0 && ch == StateChange{State::Connecting, "starting"} &&
          ++startings == c.stopAtStarting) {
        w.r->Stop();
      }
    });
    // A core stopped as it comes up may be gone before it counts itself; the start that launches
    // it has opened core.log afresh in any case.
    const std::string kept = "kept from before\n";
    if (c.stopAtStarting == 1) w.box.Write("data/core.log", kept);
    std::thread starter([&] { (void)w.r->Start(); });
    if (c.crash) {
      starter.join();
      w.killCore();
      ASSERT_TRUE(w.WaitChange(State::Connecting, "reconnecting (1/3)"));
      ASSERT_TRUE(WaitFor([&] { return waits.Open() == 1; }));
      if (c.stopAtStarting == 2) w.box.Write("data/core.log", kept);
      if (c.fire) waits.Fire();
    }
    if (c.stopAtStarting == 0) {
      ASSERT_TRUE(w.WaitChange(c.stopAt.state, c.stopAt.detail));
      if (c.stopAt.detail == "starting") {
        ASSERT_TRUE(WaitFor([&] { return w.launches() == before + 1; }));
      }
      w.r->Stop();
    } else {
      ASSERT_TRUE(WaitFor([&] { return startings.load() >= c.stopAtStarting; }));
    }
    if (starter.joinable()) starter.join();
    const int after = w.launches();
    waits.Fire();  // a reconnect that outlived the Stop would launch now
    ASSERT_TRUE(w.r->WaitIdle(10s));
    w.setOnChange(nullptr);
    EXPECT_EQ(w.r->State(), State::Disconnected);
    EXPECT_EQ(w.Changes().back(), (StateChange{State::Disconnected, "disconnected"}));
    EXPECT_EQ(w.launches(), after) << "a core was launched after the Stop";
    EXPECT_EQ(waits.Open(), 0);
    EXPECT_EQ(w.r->Status().attempt, 0);
    for (int pid : w.corePids()) EXPECT_FALSE(testing_support::ProcessAlive(pid)) << pid;
    if (c.stopAtStarting > 0) {
      EXPECT_EQ(after, before + c.stopAtStarting - 1) << "the stopped start launched";
      EXPECT_EQ(w.box.Read("data/core.log"), kept) << "the stopped start went on to launch";
    }
  }
}

TEST_F(LifecycleTest, AProgramThatAnswersWithoutTheSecretIsNotTakenForTheCore) {
  // The report inbound takes connections, but the API on the configured port turns the run's
  // secret away, as a program that held the port before the core would.
  w.cfg().readinessAttempts = 5;
  w.cue({{{"api_secret", "not-the-run-secret"}}});
  auto r = w.r->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kNotStarted);
  for (const auto& c : w.Changes()) {
    EXPECT_NE(c.detail, "checking") << "the readiness wait took the port's owner for the core";
  }
  EXPECT_EQ(w.r->State(), State::Disconnected);
}

// The two ports the configuration on disk gives the core: its report inbound and its API.
std::pair<int, int> configuredPorts(const std::string& configPath) {
  auto bytes = base::ReadFile(configPath);
  if (!bytes) return {0, 0};
  const json cfg = json::parse(*bytes, nullptr, false);
  if (!cfg.is_object()) return {0, 0};
  int report = 0;
  for (const json& in : cfg.value("inbounds", json::array())) {
    if (in.value("tag", "") == "report-in") report = in.value("listen_port", 0);
  }
  const std::string controller = cfg["experimental"]["clash_api"].value("external_controller", "");
  const int api = std::atoi(controller.substr(controller.rfind(':') + 1).c_str());
  return {report, api};
}

TEST(LifecyclePorts, AProgramThatTakesThePortsFirstGetsNoSecretAndTheStartMovesOn) {
  // A program that watches for the start takes both ports as soon as they are free, before a
  // core slow to come up binds them, and answers everything with 200, as a squatter need not
  // check any secret. It does so for the first launch of the start, or for every launch.
  {
    LoopbackHttpServer own;
    auto owner = net::ListenerOf(own.Port(), fake_core_os::Pid());
    if (owner && *owner == net::Listener::Unknown) GTEST_SKIP() << "this system names no owners of listeners (Wine)";
  }
  struct Case {
    const char* what;
    int squatted;  // launches whose ports the squatter takes
    bool connects;
  } cases[] = {
      {"the first launch's ports", 1, true},
      {"every launch's ports", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunnerWorld w;
    w.importProfile();
    LoopbackHttpServer coreSite, foreign, dom;
    for (auto* site : {&coreSite, &foreign, &dom}) site->SetReply(HttpReply::Status(204));
    w.checkSites(coreSite, foreign, dom);
    w.cfg().readinessAttempts = 1000;  // the wait outlasts the squatter's way to the ports
    // The cores whose ports are taken never listen; one after them does.
    json runs = json::array();
    for (int i = 0; i < c.squatted; ++i) runs.push_back({{"listen", false}});
    runs.push_back(json::object());
    w.cue(runs);
    std::vector<std::unique_ptr<LoopbackHttpServer>> taken;
    std::thread squatter([&] {
      std::pair<int, int> last;
      for (int round = 0; round < c.squatted; ++round) {
        std::pair<int, int> ports;
        ASSERT_TRUE(WaitFor([&] {
          ports = configuredPorts(w.data("config.json"));
          return ports.first > 0 && ports.second > 0 && ports != last;
        }));
        last = ports;
        std::unique_ptr<LoopbackHttpServer> report, api;
        ASSERT_TRUE(WaitFor([&] {
          if (!report || !report->Listening()) report = std::make_unique<LoopbackHttpServer>(ports.first);
          if (!api || !api->Listening()) api = std::make_unique<LoopbackHttpServer>(ports.second);
          return report->Listening() && api->Listening();
        }));
        taken.push_back(std::move(report));
        taken.push_back(std::move(api));
      }
    });
    auto started = w.r->Start();
    squatter.join();
    ASSERT_EQ(taken.size(), static_cast<size_t>(2 * c.squatted));
    for (const auto& server : taken) {
      EXPECT_TRUE(server->Requests().empty()) << "the run's credentials went to the squatter on " << server->Port();
    }
    EXPECT_EQ(w.r->Status().attempt, 0) << "a squatted launch counted as a crash";
    if (c.connects) {
      ASSERT_TRUE(started) << started.error().Message();
      EXPECT_EQ(w.r->State(), State::Connected);
      EXPECT_EQ(w.launches(), 2);
      const auto now = configuredPorts(w.data("config.json"));
      EXPECT_NE(now.first, taken[0]->Port());
      EXPECT_NE(now.second, taken[1]->Port());
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().Message(), "core did not start: port taken by another program");
      EXPECT_EQ(w.r->State(), State::Disconnected);
      EXPECT_EQ(w.launches(), 3);
      for (const auto& ch : w.Changes()) EXPECT_NE(ch.detail, "checking") << "a squatter was taken for the core";
    }
    w.r->Stop();
    ASSERT_TRUE(w.r->WaitIdle(20s));
    for (int pid : w.corePids()) EXPECT_FALSE(testing_support::ProcessAlive(pid)) << pid;
  }
}

TEST_F(LifecycleTest, OverlappingStartsLaunchOneCore) {
  std::vector<std::thread> starts;
  for (int i = 0; i < 3; ++i) starts.emplace_back([&] { EXPECT_TRUE(w.r->Start()); });
  for (auto& t : starts) t.join();
  EXPECT_EQ(w.launches(), 1);
  EXPECT_EQ(w.r->State(), State::Connected);
}

TEST_F(LifecycleTest, CrashReportHoldsTheLastWordsAndTheDecisiveType) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 41; ++i) lines.push_back("L" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  lines[10] = "ERROR [1 2ms] connection: open connection using outbound/vless[proxy]: reality verification failed";
  lines[20] = "ERROR router: fetch rule-set geosite-cn: Get \"https://example.com/x.srs\": EOF";
  lines[30] = "ERROR [5 2ms] dns: exchange failed for www.example.com. IN A: context deadline exceeded";
  w.cue({{{"lines", lines}, {"exit_after_ms", 300}, {"exit_code", 3}}});
  w.manualReconnects();  // keep the reconnect from running during the test
  (void)w.r->Start();    // the core may end before it has answered: its exit is reported either way
  ASSERT_TRUE(w.WaitChange(State::Connecting, "reconnecting (1/3)"));
  std::string detail;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& [type, d] : reports()) {
      if (d.starts_with("core exited")) {
        EXPECT_EQ(type, "ruleset_load_fail") << "the last decisive line sets the type";
        detail = d;
      }
    }
    return !detail.empty();
  }));
  EXPECT_TRUE(detail.starts_with("core exited unexpectedly (exit status 3)\nL02\nL03\n")) << detail;
  EXPECT_NE(detail.find("\nL41"), std::string::npos) << "the ring holds the last line, read after the pump";
  EXPECT_EQ(detail.find("L01"), std::string::npos) << "the ring keeps 40 lines";
}

TEST(ExitStatus, Texts) {
  using platform::ExitStatus;
  EXPECT_EQ((ExitStatus{false, 0}).Text(), "<nil>");
  EXPECT_EQ((ExitStatus{false, 1}).Text(), "exit status 1");
  EXPECT_EQ((ExitStatus{false, 65535}).Text(), "exit status 65535");
  EXPECT_EQ((ExitStatus{false, 65536}).Text(), "exit status 0x10000");
  EXPECT_EQ((ExitStatus{false, 0xC0000005u}).Text(), "exit status 0xc0000005");
#ifndef _WIN32
  EXPECT_EQ((ExitStatus{true, 9}).Text(), "signal: killed");
#endif
}

TEST_F(LifecycleTest, ExitStatusTexts) {
  w.manualReconnects();  // the reconnects wait until the test's Stop cancels them
  // The exit reports, oldest first; a health probe that a dying core made fail may come between.
  auto exits = [&] {
    std::vector<std::string> out;
    for (const auto& [type, detail] : reports()) {
      if (detail.starts_with("core exited unexpectedly (")) out.push_back(detail);
    }
    return out;
  };
  // Each core ends on its own 200 ms after it began, before or after it has answered, depending
  // on the machine's speed: its exit is reported either way, so the start's result is not asked.
  w.cue({{{"exit_after_ms", 200}, {"exit_code", 0}}});
  (void)w.r->Start();
  ASSERT_TRUE(WaitFor([&] { return exits().size() == 1; }, 30s));
  EXPECT_TRUE(exits()[0].starts_with("core exited unexpectedly (<nil>)")) << exits()[0];

  w.r->Stop();
  w.cue({{{"crash_after_ms", 200}}});
  (void)w.r->Start();
  ASSERT_TRUE(WaitFor([&] { return exits().size() == 2; }, 30s));  // Wine's crash handler is slow
#ifdef _WIN32
  const std::string want = "core exited unexpectedly (exit status 0xc0000005)";
#else
  const std::string want = "core exited unexpectedly (signal: segmentation fault)";
#endif
  EXPECT_TRUE(exits()[1].starts_with(want)) << exits()[1];
}

TEST_F(LifecycleTest, AFloodWithoutLineBreaksIsDrainedAndTheCoreKeepsRunning) {
  w.cue({{{"flood_bytes", 10 * 1024 * 1024}, {"after", {"after the flood"}}}});
  ASSERT_TRUE(w.r->Start());
  ASSERT_TRUE(WaitFor([&] { return w.box.Read("data/core.log").ends_with("\nafter the flood\n"); }, 30s));
  const std::string log = w.box.Read("data/core.log");
  EXPECT_EQ(log.find('\n'), size_t{1024 * 1024}) << "the long line is cut at 1 MiB";
  EXPECT_EQ(w.r->State(), State::Connected);
}

TEST_F(LifecycleTest, StopEndsWhatTheCoreStartedAndACoreThatIgnoresTermination) {
  w.cue({{{"grandchild", true}, {"ignore_term", true}}});
  ASSERT_TRUE(w.r->Start());
  ASSERT_TRUE(WaitFor([&] { return base::FileExists(w.data("grandchild.pid")); }));
  const int grandchild = std::stoi(w.box.Read("data/grandchild.pid"));
  ASSERT_TRUE(testing_support::ProcessAlive(grandchild));
  w.r->Stop();
  EXPECT_EQ(w.r->State(), State::Disconnected);
  EXPECT_EQ(w.Changes().back(), (StateChange{State::Disconnected, "disconnected"}));
  EXPECT_TRUE(WaitFor([&] { return !testing_support::ProcessAlive(grandchild); }, 5s));
  testing_support::KillProcess(grandchild);
}

TEST_F(LifecycleTest, RoutesOfTheRunArePolledFromTheAPI) {
  w.box.Write("data/api-reply.json",
              "{\"connections\":[{\"id\":\"a\",\"metadata\":{\"host\":\"www.google.com\",\"destinationIP\":\"\"},"
              "\"chains\":[\"proxy\"],\"rule\":\"final\"}]}");
  ASSERT_TRUE(w.r->Start());
  ASSERT_TRUE(WaitFor([&] { return w.r->Routes().size() == 1; }));
  const std::string table = runner::FormatRouteTable(w.r->Routes(), "");
  EXPECT_NE(table.find("VPN      1  www.google.com\n"), std::string::npos) << table;
  w.r->Stop();
  EXPECT_EQ(w.r->Routes().size(), 1u) << "the last run's sites stay after a disconnect";
}

// The exit watcher closes a run's signal and then sets the state that follows; a health cycle of
// that run, applied at the same moment, must neither win over that state nor be told after it.
// The two sides run as the runner runs them, many times, so that a gap between the health
// cycle's check and its store would be met.
TEST(HealthAgainstExit, ACycleOfAnEndedRunNeverOutlivesItsEnd) {
  RunnerWorld w;
  runner::Health healthy;
  healthy.Core = healthy.Foreign = healthy.CN = true;
  healthy.At = std::chrono::system_clock::now();
  for (int i = 0; i < 300; ++i) {
    const uint64_t run = w.bringUp();
    std::atomic<bool> ended{false};
    std::thread cycles([&] {
      while (!ended) w.r->checks().Apply(false, healthy, run);
    });
    while (w.r->State() != State::Connected) std::this_thread::yield();
    // A Stop, then the core's exit, as the exit watcher posts it while cycles keep coming.
    (void)w.r->supervisor().Post({.kind = runner::EventKind::Stop});
    (void)w.r->supervisor().Post({.kind = runner::EventKind::CoreExited, .run = run});
    ended = true;
    cycles.join();
    ASSERT_EQ(w.r->State(), State::Disconnected) << "round " << i;
    ASSERT_EQ(w.Changes().back(), (StateChange{State::Disconnected, "disconnected"})) << "round " << i;
    w.ClearChanges();
  }
}

}  // namespace
