// Health probing against loopback peers, the report-on-change rule, the loop's pace, and the texts
// the user reads.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <thread>

#include "report/reporter.h"
#include "runner/runner_world.h"
#include "support/loopback_http_server.h"
#include "support/loopback_proxy.h"
#include "support/wait_for.h"

namespace {

using namespace runner_test;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::LoopbackProxy;

// A runner whose run parameters point at a loopback proxy standing in for the core's report
// inbound, four check sites, and a reporter that delivers straight to a collector.
class HealthTest : public testing::Test {
 protected:
  void SetUp() override {
    w.cfg().CoreCheckURL = coreSite.URL("/generate_204");
    w.cfg().ForeignCheckURL = foreign.URL("/generate_204");
    w.cfg().DomesticCheckURL = dom1.URL("/");
    w.cfg().DomesticCheckURL2 = dom2.URL("/generate_204");
    // Far enough from the other interval for the loop's pace to tell them apart.
    w.cfg().healthIntervalConnected = 1s;
    for (auto* s : {&coreSite, &foreign, &dom2}) s->SetReply(HttpReply::Status(204));
    dom1.SetReply(HttpReply::Status(200, "<html>portal</html>"));

    reporter = report::Reporter::Create();
    reporter->Dir = w.box / "reports";
    reporter->cooldown = std::chrono::milliseconds(0);  // the runner's own rule is under test
    reporter->serverEndpoint = collector.URL("/api/report");
    reporter->tunnelEndpoint = collector.URL("/unused");
    collector.SetReply(HttpReply::Status(204));
    w.cfg().Reporter = reporter;

    w.importProfile();
    ASSERT_TRUE(w.r->supervisor().Generate());
    const auto p = w.r->supervisor().Params();
    proxy = std::make_unique<LoopbackProxy>(p.user, p.pass, p.port);
    ASSERT_TRUE(proxy->Listening());
    // Cycles are applied to a run whose core answers; the proxy above stands in for that core.
    run = w.bringUp();
    w.ClearChanges();
  }
  void TearDown() override {
    w.r->Stop();
    EXPECT_TRUE(w.r->WaitIdle(20s));
    EXPECT_TRUE(reporter->WaitIdle(20s));
  }

  // The reports delivered so far, as (type, detail) pairs.
  std::vector<std::pair<std::string, std::string>> reports() {
    EXPECT_TRUE(w.r->WaitIdle(20s));
    EXPECT_TRUE(reporter->WaitIdle(20s));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& req : collector.Requests()) {
      if (req.target != "/api/report") continue;
      const auto j = nlohmann::json::parse(req.body);
      out.emplace_back(j["error_type"], j["detail"]);
    }
    return out;
  }
  // The stand-in inbound saw this many authorised requests.
  size_t proxied() const {
    size_t n = 0;
    for (const auto& rec : proxy->Requests()) n += rec.authorized;
    return n;
  }

  RunnerWorld w;
  LoopbackHttpServer coreSite, foreign, dom1, dom2, collector;
  std::unique_ptr<LoopbackProxy> proxy;
  uint64_t run = 0;
  std::shared_ptr<report::Reporter> reporter;
};

TEST_F(HealthTest, OneCycleOfChecks) {
  struct Case {
    const char* name;
    HttpReply core, foreign, dom1, dom2;
    bool wantCore, wantForeign, wantCN;
    std::vector<std::string> errorPrefixes;  // the "kind: " items of Errors, in order
    runner::Failure failing;
  };
  const HttpReply ok = HttpReply::Status(204), bad404 = HttpReply::Status(404), bad503 = HttpReply::Status(503);
  const Case cases[] = {
      {"all pass", ok, ok, HttpReply::Status(200), ok, true, true, true, {}, runner::Failure::None},
      {"first domestic fails, second answers", ok, ok, bad503, ok, true, true, true, {"cn: status 503"}, runner::Failure::None},
      {"both domestic fail", ok, ok, bad404, bad503, true, true, false, {"cn: status 404", "cn: status 503"},
       runner::Failure::Domestic},
      {"core fails", bad503, ok, ok, ok, false, true, true, {"core: status 503"}, runner::Failure::Core},
      {"foreign fails", ok, bad404, ok, ok, true, false, true, {"foreign: status 404"}, runner::Failure::Foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coreSite.SetReply(c.core);
    foreign.SetReply(c.foreign);
    dom1.SetReply(c.dom1);
    dom2.SetReply(c.dom2);
    const size_t before = proxied();
    const runner::Health h = w.r->checks().ProbeAll();
    EXPECT_EQ(h.Core, c.wantCore);
    EXPECT_EQ(h.Foreign, c.wantForeign);
    EXPECT_EQ(h.CN, c.wantCN);
    EXPECT_EQ(h.Failing(), c.failing);
    EXPECT_EQ(h.Healthy(), c.wantCore && c.wantForeign);
    EXPECT_EQ(h.LatencyMs >= 0, c.wantForeign);
    EXPECT_TRUE(h.Applied());
    std::string want;
    for (const std::string& e : c.errorPrefixes) want += (want.empty() ? "" : "; ") + e;
    EXPECT_EQ(h.Errors, want);
    // Only the core check goes through the inbound, with the run's credentials.
    EXPECT_EQ(proxied() - before, 1u);
  }
}

TEST_F(HealthTest, RedirectsEndingBelow400PassAndTransportErrorsAreKept) {
  foreign.SetHandler([&](const testing_support::HttpRequestRecord& req) {
    if (req.target == "/generate_204") return HttpReply::Redirect(302, foreign.URL("/moved"));
    return HttpReply::Status(204);
  });
  dom1.SetReply(HttpReply::Redirect(301, dom2.URL("/generate_204")));
  const runner::Health h = w.r->checks().ProbeAll();
  EXPECT_TRUE(h.Foreign);
  EXPECT_TRUE(h.CN);
  EXPECT_EQ(h.Errors, "");

  proxy->Stop();  // the core's inbound is gone: its check fails on the way, with the reason kept
  const runner::Health down = w.r->checks().ProbeAll();
  EXPECT_FALSE(down.Core);
  EXPECT_TRUE(down.Errors.starts_with("core: GET " + coreSite.URL("/generate_204") + ": ")) << down.Errors;
}

// A check needs the status only: pages whose bodies never end pass (or fail by their status)
// within the time limit, and the user sees no failure and no report.
TEST_F(HealthTest, ChecksStopAtTheHeaders) {
  for (auto* s : {&coreSite, &foreign, &dom2}) s->SetReply(HttpReply::Endless(200));
  dom1.SetReply(HttpReply::Endless(503));
  const runner::Health h = w.r->checks().ProbeAll();
  EXPECT_TRUE(h.Core);
  EXPECT_TRUE(h.Foreign);
  EXPECT_TRUE(h.CN);
  EXPECT_EQ(h.Errors, "cn: status 503");
  w.r->checks().Apply(true, h, run);
  EXPECT_EQ(w.Changes(), (std::vector<StateChange>{{State::Connected, "connected"}}));
  EXPECT_TRUE(reports().empty());
}

TEST_F(HealthTest, ApplyingSetsStateAndReportsOnlyNewReasons) {
  coreSite.SetReply(HttpReply::Status(204));
  // Both domestic checks fail twice, then everything passes, then they fail again.
  dom1.SetReply(HttpReply::Status(404));
  dom2.SetReply(HttpReply::Status(404));
  w.r->checks().Apply(true, w.r->checks().ProbeAll(), run);
  EXPECT_EQ(w.r->State(), State::Connected);
  w.r->checks().Apply(false, w.r->checks().ProbeAll(), run);
  dom1.SetReply(HttpReply::Status(200));
  w.r->checks().Apply(false, w.r->checks().ProbeAll(), run);
  dom1.SetReply(HttpReply::Status(404));
  w.r->checks().Apply(false, w.r->checks().ProbeAll(), run);
  // Then the server goes: a different reason, reported as a connection failure.
  coreSite.SetReply(HttpReply::Status(502));
  w.r->checks().Apply(false, w.r->checks().ProbeAll(), run);
  EXPECT_EQ(w.r->State(), State::Degraded);

  EXPECT_EQ(w.Changes(), (std::vector<StateChange>{{State::Connected, "connected, domestic"},
                                                   {State::Connected, "connected, domestic"},
                                                   {State::Connected, "connected"},
                                                   {State::Connected, "connected, domestic"},
                                                   {State::Degraded, "degraded: core"}}));
  // The first failure, its return after a clean cycle, and the new reason; each report is
  // delivered by a task of its own, so they arrive in any order.
  auto got = reports();
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "connect_fail");
  EXPECT_TRUE(got[0].second.starts_with("health probe failed: core: status 502")) << got[0].second;
  EXPECT_EQ(got[1].first, "routing_fail");
  EXPECT_TRUE(got[1].second.starts_with("health probe failed: cn: ")) << got[1].second;
  EXPECT_EQ(got[2].first, "routing_fail");
  EXPECT_TRUE(got[2].second.starts_with("start probe failed: cn: status 404; cn: status 404")) << got[2].second;
}

TEST_F(HealthTest, HealthyCycleResetsRetriesAndFlushesTheQueue) {
  reporter->serverEndpoint = "";  // nothing can be delivered: the report stays queued
  reporter->EnqueueNow("crash", "queued while the tunnel was down");
  ASSERT_EQ(base::ListDir(reporter->Dir, ".json")->size(), 1u);
  reporter->serverEndpoint = collector.URL("/api/report");
  w.r->checks().Apply(false, w.r->checks().ProbeAll(), run);
  EXPECT_EQ(w.r->Status().attempt, 0);
  EXPECT_TRUE(testing_support::WaitFor([&] { return base::ListDir(reporter->Dir, ".json")->empty(); }));
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(HealthTest, AnUnchangedFailureIsNotReportedAgainInTheNextRun) {
  foreign.SetReply(HttpReply::Status(503));
  w.r->checks().Apply(true, w.r->checks().ProbeAll(), run);
  // A new run: its start probe finds the same failure.
  (void)w.r->supervisor().Post({.kind = runner::EventKind::Stop});
  (void)w.r->supervisor().Post({.kind = runner::EventKind::CoreExited, .run = run});
  run = w.bringUp();
  ASSERT_TRUE(w.r->supervisor().Generate());
  const auto p = w.r->supervisor().Params();
  proxy = std::make_unique<LoopbackProxy>(p.user, p.pass, p.port);
  w.r->checks().Apply(true, w.r->checks().ProbeAll(), run);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(w.Changes().back(), (StateChange{State::Degraded, "degraded: foreign"}));
}

TEST_F(HealthTest, LoopPaceFollowsTheState) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> checks;  // core checks as they arrive
  coreSite.SetHandler([&](const testing_support::HttpRequestRecord&) {
    std::lock_guard lock(mu);
    checks.push_back(std::chrono::steady_clock::now());
    return HttpReply::Status(204);
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return checks.size();
  };
  auto gap = [&](size_t i) {
    std::lock_guard lock(mu);
    return checks[i] - checks[i - 1];
  };
  base::StopSignal stop;
  std::thread loop([&] { w.r->checks().Loop(stop, run); });
  // Connecting (the run's first check has not been applied): no check is made at all.
  EXPECT_FALSE(testing_support::WaitFor([&] { return count() > 0; }, 400ms));
  // Degraded: a check every 100 ms.
  foreign.SetReply(HttpReply::Status(503));
  runner::Health failing;
  failing.Core = true;
  failing.At = std::chrono::system_clock::now();
  w.r->checks().Apply(false, failing, run);
  ASSERT_TRUE(testing_support::WaitFor([&] { return count() >= 3; }, 10s));
  EXPECT_GE(gap(2), 100ms);
  // Connected: the slower interval between cycles.
  foreign.SetReply(HttpReply::Status(204));
  ASSERT_TRUE(w.WaitChange(State::Connected, "connected", 10s));
  const size_t at = count();
  ASSERT_TRUE(testing_support::WaitFor([&] { return count() >= at + 2; }, 10s));
  EXPECT_GE(gap(at + 1), 1s);
  stop.Close();
  loop.join();
}

}  // namespace
