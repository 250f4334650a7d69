// A restart's traffic hold: taken before the old core ends (or as soon as a crashed one is seen),
// ended once the new one answers, one hold however many restarts overlap, and never left behind
// by a restart that fails. A recording hold stands in for the platform's, which
// would change the machine's own routing (the end-to-end tests show the real one at work).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "runner/runner_world.h"
#include "support/loopback_http_server.h"
#include "support/wait_for.h"

namespace {

using namespace runner_test;
using nlohmann::json;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::WaitFor;

std::string joined(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& e : events) out += (out.empty() ? "" : ", ") + e;
  return out;
}

class RestartTest : public testing::Test {
 protected:
  void SetUp() override {
    w.importProfile();
    site.SetReply(HttpReply::Status(204));
    w.cfg().CoreCheckURL = site.URL("/generate_204");
    w.cfg().ForeignCheckURL = site.URL("/foreign");
    w.cfg().DomesticCheckURL = w.cfg().DomesticCheckURL2 = site.URL("/");
    // The order of what happens to the network: the hold, the old tunnel going, the new one coming.
    w.cfg().onTunnelUp = [this] {
      if (hookFails) throw std::runtime_error("hook failed");
      add("tunnel up");
    };
    w.cfg().onTunnelDown = [this] { add("tunnel down"); };
    w.cfg().tunnelRoutesUp = [this]() -> base::Result<bool> { return routesIn.load(); };
    w.cfg().routesWait = 20s;
    w.cfg().holdTraffic = [this](const std::string& adapter) -> base::Result<std::unique_ptr<platform::TrafficHold>> {
      add("hold " + adapter);
      return std::make_unique<Hold>(*this);
    };
  }

  struct Hold : platform::TrafficHold {
    explicit Hold(RestartTest& t) : t(t) {}
    ~Hold() override { t.add("hold ends"); }
    RestartTest& t;
  };
  void add(const std::string& event) {
    std::lock_guard lock(mu);
    events.push_back(event);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  static int count(const std::vector<std::string>& got, const std::string& what) {
    return static_cast<int>(std::count(got.begin(), got.end(), what));
  }

  // Declared first, so the runner, whose Stop on the way out still calls the hooks, goes first.
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<bool> hookFails{false};
  std::atomic<bool> routesIn{true};  // the new adapter's routes are in place
  LoopbackHttpServer site;
  RunnerWorld w;
};

TEST_F(RestartTest, HoldsTheTrafficFromBeforeTheStopUntilTheNewCoreAnswers) {
  w.cue(json::array({json::object()}));
  ASSERT_TRUE(w.r->Start());
  taken();
  ASSERT_TRUE(w.r->Restart());
  EXPECT_EQ(w.r->State(), State::Connected);
  EXPECT_EQ(taken(), (std::vector<std::string>{"hold Halvarn", "tunnel down", "tunnel up", "hold ends"}));
  EXPECT_EQ(w.launches(), 2);
}

TEST_F(RestartTest, ARestartThatFailsEndsItsHoldAndOneWithoutARunHoldsNothing) {
  w.cue(json::array({json::object(), json{{"listen", false}}}));  // the second core never answers
  ASSERT_TRUE(w.r->Start());
  taken();
  EXPECT_FALSE(w.r->Restart());
  const std::vector<std::string> got = taken();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "hold Halvarn");
  EXPECT_EQ(got.back(), "hold ends");

  w.r->Stop();
  taken();
  EXPECT_TRUE(w.r->Restart());
  EXPECT_TRUE(taken().empty()) << "nothing to restart, nothing to hold";
  EXPECT_EQ(w.r->State(), State::Disconnected);
}

// The hold ends when the new core answers, while its first checks still run: not when the
// Restart returns, which is only after those checks have had their time.
TEST_F(RestartTest, TheHoldEndsWhenTheNewCoreAnswersNotWhenTheRestartReturns) {
  w.cue(json::array({json::object()}));
  ASSERT_TRUE(w.r->Start());
  taken();
  // From now on the foreign check fails, so the new core's start probe tries until its deadline.
  site.SetHandler([](const testing_support::HttpRequestRecord& req) {
    return HttpReply::Status(req.target == "/foreign" ? 503 : 204);
  });
  auto restarted = std::async(std::launch::async, [&] { return w.r->Restart(); });
  EXPECT_TRUE(WaitFor([&] { return count(seen(), "hold ends") == 1; }, 5s)) << joined(seen());
  EXPECT_EQ(restarted.wait_for(0s), std::future_status::timeout) << "the hold lasted as long as the Restart";
  (void)restarted.get();
  EXPECT_EQ(taken(), (std::vector<std::string>{"hold Halvarn", "tunnel down", "tunnel up", "hold ends"}));
}

// A core killed under a connected run: the traffic is held from the moment its end is seen,
// through the reconnect's wait, until the next core answers.
TEST_F(RestartTest, ACrashHoldsTheTrafficUntilTheNextCoreAnswers) {
  auto& reconnects = w.manualReconnects();
  w.cue(json::array({json::object()}));
  ASSERT_TRUE(w.r->Start());
  taken();
  w.killCore();
  ASSERT_TRUE(WaitFor([&] { return reconnects.Open() == 1; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"hold Halvarn"})) << "the reconnect's wait is unheld";
  reconnects.Fire();
  ASSERT_TRUE(WaitFor([&] { return w.r->State() == State::Connected; }));
  EXPECT_EQ(taken(), (std::vector<std::string>{"hold Halvarn", "tunnel up", "hold ends"}));
}

// Restarts on top of one another (two mode clicks, a Restart during the readiness wait of a core
// that is slow to come up and slow to end): one hold, taken once and ended once, after the last
// core answered; and the core that was replaced while it came up never counts as the tunnel.
TEST_F(RestartTest, OverlappingRestartsShareOneHoldUntilTheLastCoreAnswers) {
  struct Case {
    const char* what;
    json second;  // the cue of the core the first restart launches
  };
  const Case cases[] = {
      {"two restarts 30 ms apart", json{{"listen_after_ms", 200}}},
      {"the second during a readiness wait", json{{"listen_after_ms", 400}, {"ignore_term", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w.r->Stop();
    w.cue(json::array({json::object(), c.second, json::object()}));
    ASSERT_TRUE(w.r->Start());
    taken();
    const int before = w.launches();
    auto first = std::async(std::launch::async, [&] { return w.r->Restart(); });
    if (c.second.contains("ignore_term")) {
      ASSERT_TRUE(WaitFor([&] { return w.launches() == before + 1; }));  // it waits for that core now
    } else {
      std::this_thread::sleep_for(30ms);
    }
    auto second = std::async(std::launch::async, [&] { return w.r->Restart(); });
    (void)first.get();
    (void)second.get();
    ASSERT_TRUE(WaitFor([&] { return w.r->State() == State::Connected; }));
    // The replaced core that was slow to come up is given time to answer, as the fault needs.
    std::this_thread::sleep_for(c.second.contains("ignore_term") ? 600ms : 0ms);
    const std::vector<std::string> got = taken();
    EXPECT_EQ(count(got, "hold Halvarn"), 1) << joined(got);
    EXPECT_EQ(count(got, "hold ends"), 1) << joined(got);
    EXPECT_EQ(count(got, "tunnel up"), 1) << joined(got);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "hold ends") << joined(got);
  }
}

// Something that escapes a start (here a platform hook that throws) ends the run in a state the
// user can leave, with the reason, its core gone and its hold ended; the next connect works.
TEST_F(RestartTest, AnExceptionInAStartEndsTheRunWithTheReason) {
  w.cue(json::array({json::object()}));
  ASSERT_TRUE(w.r->Start());
  taken();
  hookFails = true;
  const auto restarted = w.r->Restart();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().Message(), "start failed: hook failed");
  const runner::Status s = w.r->Status();
  EXPECT_EQ(s.state, State::Disconnected);
  EXPECT_EQ(s.reason, runner::Reason::StartFailed);
  EXPECT_EQ(s.detail, "start failed: hook failed");
  ASSERT_TRUE(WaitFor([&] { return !w.r->Status().core; }));
  for (int pid : w.corePids()) EXPECT_TRUE(WaitFor([&] { return !testing_support::ProcessAlive(pid); })) << pid;
  const std::vector<std::string> got = taken();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "hold ends") << joined(got);
  hookFails = false;
  EXPECT_TRUE(w.r->Start());
  EXPECT_EQ(w.r->State(), State::Connected);
}

// A core that answers before its adapter's routes are in place does not carry the traffic yet:
// the hold lasts, and the run waits, until the routes are there.
TEST_F(RestartTest, TheHoldLastsUntilTheNewAdaptersRoutesAreIn) {
  w.cue(json::array({json::object()}));
  ASSERT_TRUE(w.r->Start());
  taken();
  routesIn = false;
  auto restarted = std::async(std::launch::async, [&] { return w.r->Restart(); });
  ASSERT_TRUE(WaitFor([&] { return w.launches() == 2 && w.r->Status().phase == runner::Phase::Preparing; }));
  // The new core answers at once; give the wait a few rounds of asking.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen(), (std::vector<std::string>{"hold Halvarn", "tunnel down"}));
  EXPECT_EQ(w.r->Status().phase, runner::Phase::Preparing);
  routesIn = true;
  EXPECT_TRUE(restarted.get());
  EXPECT_EQ(taken(), (std::vector<std::string>{"hold Halvarn", "tunnel down", "tunnel up", "hold ends"}));
}

}  // namespace
