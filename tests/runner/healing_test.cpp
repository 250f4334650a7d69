// The runner's answers to the machine's own events: a network change or a wake-up runs a health
// cycle out of turn, a broken path after one restarts the core once, no way out at all is said as
// such and stays quiet, and checks on demand share a cycle. The stand-in core, loopback sites.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "report/reporter.h"
#include "runner/runner_world.h"
#include "support/loopback_http_server.h"
#include "support/must.h"
#include "support/wait_for.h"

namespace {

using namespace runner_test;
using nlohmann::json;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::WaitFor;

class HealingTest : public testing::Test {
 protected:
  void SetUp() override {
    w.importProfile();
    for (auto* s : {&coreSite, &foreign, &dom}) s->SetReply(HttpReply::Status(204));
    w.cfg().CoreCheckURL = coreSite.URL("/generate_204");
    w.cfg().ForeignCheckURL = foreign.URL("/generate_204");
    w.cfg().DomesticCheckURL = w.cfg().DomesticCheckURL2 = dom.URL("/");
    // Cycles come only when something asks for them.
    w.cfg().healthIntervalConnected = w.cfg().healthIntervalOther = w.cfg().healthIntervalNoNetwork = std::chrono::hours(1);
    w.cfg().networkQuiet = 200ms;
    // A start that finds a broken path gives up soon; a wake-up's grace ends within a test.
    w.cfg().checkDeadline = 300ms;
    w.cfg().resumeGrace = 500ms;
    reporter = QueueOnlyReporter(w.box / "reports");
    w.cfg().Reporter = reporter;
    w.cue(json::array({json::object()}));
    ASSERT_TRUE(w.r->Start());
    ASSERT_EQ(w.r->State(), State::Connected);
  }
  void TearDown() override {
    w.r->Stop();
    EXPECT_TRUE(w.r->WaitIdle(20s));
    EXPECT_TRUE(reporter->WaitIdle(20s));
  }
  // Every cycle asks the first domestic site once: the number of cycles since the start.
  size_t cycles() const { return dom.RequestCount() - 1; }
  size_t queuedReports() {
    EXPECT_TRUE(reporter->WaitIdle(20s));
    auto names = base::ListDir(reporter->Dir, ".json");
    return names ? names->size() : 0;
  }

  LoopbackHttpServer coreSite, foreign, dom;
  std::shared_ptr<report::Reporter> reporter;
  RunnerWorld w;
};

TEST_F(HealingTest, ABurstOfChangesRunsOneCycleOnceTheNetworkIsQuiet) {
  for (int i = 0; i < 5; ++i) {
    w.r->NetworkChanged();
    std::this_thread::sleep_for(50ms);  // each change within the quiet time of the one before
  }
  EXPECT_EQ(cycles(), 0u) << "a cycle ran before the network was quiet";
  ASSERT_TRUE(WaitFor([&] { return cycles() == 1; })) << cycles();
  std::this_thread::sleep_for(500ms);  // time for a second cycle, should one be coming
  EXPECT_EQ(cycles(), 1u);
  EXPECT_EQ(w.launches(), 1) << "a working path needs no new core";
}

TEST_F(HealingTest, NoWayOutSaysSoAndNeitherRestartsNorReports) {
  w.uplink = false;
  coreSite.SetReply(HttpReply::Status(502));  // the core's path is gone with the network
  w.ClearChanges();
  w.r->NetworkChanged();
  ASSERT_TRUE(w.WaitChange(State::Degraded, "degraded: no network"));
  EXPECT_TRUE(w.r->CheckNow());  // a check by hand says the same, and still restarts nothing
  EXPECT_EQ(w.Changes().back(), (StateChange{State::Degraded, "degraded: no network"}));
  std::this_thread::sleep_for(500ms);  // time for a restart, should one be coming
  EXPECT_EQ(w.launches(), 1);
  EXPECT_EQ(queuedReports(), 0u);

  // The way out returns: the next change finds the tunnel working again.
  w.uplink = true;
  coreSite.SetReply(HttpReply::Status(204));
  w.ClearChanges();
  w.r->NetworkChanged();
  ASSERT_TRUE(w.WaitChange(State::Connected, "connected"));
  EXPECT_EQ(w.launches(), 1);
}

TEST_F(HealingTest, ANewRunForgetsThatTheNetworkWasGone) {
  w.uplink = false;
  w.r->NetworkChanged();
  ASSERT_TRUE(w.WaitChange(State::Degraded, "degraded: no network"));
  w.r->Stop();
  w.uplink = true;
  foreign.SetReply(HttpReply::Status(502));
  ASSERT_TRUE(w.r->Start());
  EXPECT_EQ(w.r->State(), State::Degraded);
  EXPECT_EQ(queuedReports(), 1u) << "the new run's failure went unreported";
}

TEST_F(HealingTest, ABrokenPathAfterAChangeRestartsTheCoreOncePerChange) {
  coreSite.SetReply(HttpReply::Status(502));
  w.ClearChanges();
  w.r->NetworkChanged();
  ASSERT_TRUE(WaitFor([&] { return w.launches() == 2; })) << "no fresh core after the change";
  ASSERT_TRUE(w.WaitChange(State::Connecting, "reconnecting after a network change"));
  ASSERT_TRUE(WaitFor([&] { return w.r->State() == State::Degraded; }));
  EXPECT_EQ(w.r->Status().attempt, 0) << "a restart for a change is not a crash restart";
  // Cycles of the loop's own find the path still broken: no further core without a new change.
  EXPECT_TRUE(w.r->CheckNow());
  std::this_thread::sleep_for(500ms);  // time for a restart, should one be coming
  EXPECT_EQ(w.launches(), 2);
  w.r->NetworkChanged();
  ASSERT_TRUE(WaitFor([&] { return w.launches() == 3; }));
}

TEST_F(HealingTest, AfterAWakeUpARoutingFaultWaitsForTheGraceBeforeItIsReported) {
  foreign.SetReply(HttpReply::Status(502));  // the server answers, the foreign site does not
  w.ClearChanges();
  w.r->Resumed();
  ASSERT_TRUE(w.WaitChange(State::Degraded, "degraded: foreign"));
  EXPECT_EQ(queuedReports(), 0u) << "reported within the grace after the wake-up";
  std::this_thread::sleep_for(w.r->Config().resumeGrace);
  EXPECT_TRUE(w.r->CheckNow());
  EXPECT_EQ(queuedReports(), 1u) << "still failing after the grace, and not reported";
  EXPECT_EQ(w.launches(), 1) << "the core's own path works: nothing to restart";
}

TEST_F(HealingTest, ChecksAskedCloseTogetherShareOneCycle) {
  dom.SetHandler([](const auto&) {
    std::this_thread::sleep_for(300ms);  // a cycle long enough for the second ask to meet it
    return HttpReply::Status(204);
  });
  auto first = std::async(std::launch::async, [&] { return w.r->CheckNow(); });
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&] { return w.r->CheckNow(); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(cycles(), 1u);
  // Without a run there is nothing to check.
  w.r->Stop();
  EXPECT_FALSE(w.r->CheckNow());
}

// The reports queued so far as (type, detail), in no particular order.
std::vector<std::pair<std::string, std::string>> queued(const report::Reporter& reporter) {
  EXPECT_TRUE(reporter.WaitIdle(20s));
  std::vector<std::pair<std::string, std::string>> out;
  auto names = base::ListDir(reporter.Dir, ".json");
  for (const std::string& name : names ? *names : std::vector<std::string>{}) {
    const auto j = json::parse(
        testing_support::Must(base::ReadFile(base::JoinPath(reporter.Dir, name)), "reading queued report " + name));
    out.emplace_back(j["error_type"], j["detail"]);
  }
  return out;
}

TEST_F(HealingTest, AfterAWakeUpABrokenServerIsReportedWithoutWaitingForTheGrace) {
  // The server itself is gone: no settling of the network brings it back, so the grace that
  // spares a failing site must not hold this back.
  coreSite.SetReply(HttpReply::Status(502));
  w.r->Resumed();
  ASSERT_TRUE(WaitFor([&] { return w.launches() == 2; })) << "no fresh core after the wake-up";
  // The fresh core's start check has been applied too: whatever the wake-up was to report is in.
  ASSERT_TRUE(WaitFor([&] { return w.r->State() == State::Degraded; }));
  const auto got = queued(*reporter);
  EXPECT_TRUE(std::ranges::any_of(got, [](const auto& r) {
    return r.first == "connect_fail" && r.second.starts_with("health probe failed: core: status 502");
  })) << "the wake-up's own cycle did not report the broken server; " << got.size() << " queued";
}

TEST_F(HealingTest, OnceTheWayOutIsBackFailuresAreReportedAndChecksComeAsOften) {
  // Checks of the loop's own come every 100 ms with a way out, and not within the test without one.
  w.remake([](runner::RunConfig& c) { c.healthIntervalConnected = c.healthIntervalOther = 100ms; });
  w.cue(json::array({json::object()}));
  ASSERT_TRUE(w.r->Start());
  // The way out first, then the core's path with it: no cycle sees the server fail with a way out.
  w.uplink = false;
  coreSite.SetReply(HttpReply::Status(502));
  ASSERT_TRUE(w.WaitChange(State::Degraded, "degraded: no network"));
  EXPECT_TRUE(w.r->CheckNow());  // no cycle of the episode is left running

  coreSite.SetReply(HttpReply::Status(204));
  foreign.SetReply(HttpReply::Status(502));
  w.uplink = true;
  EXPECT_TRUE(w.r->CheckNow());
  EXPECT_EQ(w.r->State(), State::Degraded);
  std::vector<std::string> types;
  for (const auto& [type, detail] : queued(*reporter)) types.push_back(type);
  EXPECT_EQ(types, std::vector<std::string>{"routing_fail"}) << "a failure with the way out back went unreported";
  const size_t before = cycles();
  EXPECT_TRUE(WaitFor([&] { return cycles() >= before + 2; })) << "checks still come as seldom as without a way out";
}

}  // namespace

namespace {

// A network change or a wake-up while a cycle runs (here one the user asked for, held at the
// foreign site): that cycle began before the event and is not armed for it; the event gets a
// cycle of its own after it, which finds the core cut off and restarts it once. A check asked for
// later restarts nothing.
TEST_F(HealingTest, AnEventDuringARunningCycleGetsACycleOfItsOwn) {
  for (const bool wake : {false, true}) {
    SCOPED_TRACE(wake ? "a wake-up" : "a network change");
    const int launches = w.launches();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    foreign.SetHandler([&, released](const auto&) {
      ++held;
      released.wait();
      return HttpReply::Status(204);
    });
    auto asked = std::async(std::launch::async, [&] { return w.r->CheckNow(); });
    ASSERT_TRUE(WaitFor([&] { return held.load() == 1; }));
    coreSite.SetReply(HttpReply::Status(502));  // the path through the server is gone from now on
    if (wake) {
      w.r->Resumed();
    } else {
      w.r->NetworkChanged();
      std::this_thread::sleep_for(300ms);  // past the quiet time: the change's cycle is asked for
    }
    foreign.SetReply(HttpReply::Status(204));
    release.set_value();
    EXPECT_TRUE(asked.get());
    EXPECT_TRUE(WaitFor([&] { return w.launches() == launches + 1; })) << "the event's cycle never restarted the core";
    coreSite.SetReply(HttpReply::Status(204));
    ASSERT_TRUE(WaitFor([&] {
      (void)w.r->CheckNow();
      return w.r->State() == State::Connected;
    }));
    EXPECT_TRUE(w.r->CheckNow());
    EXPECT_EQ(w.launches(), launches + 1) << "a check asked for later restarted the core";
  }
}

// A network change while the run is still starting is not thrown away: the run's first cycle
// answers it, and restarts the core it finds cut off.
TEST_F(HealingTest, AnEventDuringAStartIsAnsweredByTheRunsFirstCycle) {
  w.r->Stop();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  dom.SetHandler([&, released](const auto&) {
    if (held++ == 0) released.wait();
    return HttpReply::Status(204);
  });
  auto started = std::async(std::launch::async, [&] { return w.r->Start(); });
  ASSERT_TRUE(WaitFor([&] { return held.load() == 1; }));
  EXPECT_EQ(w.r->Status().phase, runner::Phase::Checking);
  w.r->NetworkChanged();
  std::this_thread::sleep_for(300ms);  // past the quiet time
  coreSite.SetReply(HttpReply::Status(502));
  release.set_value();
  EXPECT_TRUE(started.get());
  EXPECT_TRUE(WaitFor([&] { return w.launches() == 3; })) << "the change was dropped";
  coreSite.SetReply(HttpReply::Status(204));
  EXPECT_TRUE(WaitFor([&] {
    (void)w.r->CheckNow();
    return w.r->State() == State::Connected;
  }));
}

}  // namespace
