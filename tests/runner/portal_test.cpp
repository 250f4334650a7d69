// The runner behind a portal: a network that wants a sign-in is said as such, after a network
// change, a failing cycle or at a start, and nothing is restarted or reported for it; the sign-in
// ends the core, holds nothing, and the run comes back by itself once the portal lets go. The
// stand-in core and loopback sites; the portal probe answers what the test says.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "report/reporter.h"
#include "runner/runner_world.h"
#include "support/loopback_http_server.h"
#include "support/wait_for.h"

namespace {

using namespace runner_test;
using nlohmann::json;
using runner::PortalFinding;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::WaitFor;

const PortalFinding kPortal{.kind = PortalFinding::Kind::Portal,
                            .signIn = "http://10.1.0.1/login?from=probe"};
const PortalFinding kOpen{.kind = PortalFinding::Kind::Open};
const PortalFinding kNoAnswer{.kind = PortalFinding::Kind::NoAnswer};

// What the probe's reply means: the expected 204 is an open network; a redirect names the sign-in
// page; any other answer is a portal's own page at the probe's address; no answer is no network.
TEST(PortalReply, EveryKindOfAnswer) {
  const std::string url = "http://203.0.113.9/generate_204";
  auto reply = [](int status, std::string redirect = "") -> base::Result<net::HttpResponse> {
    return net::HttpResponse{.status = status, .body = "", .redirect = std::move(redirect)};
  };
  struct Case {
    base::Result<net::HttpResponse> reply;
    PortalFinding want;
  };
  const Case cases[] = {
      {reply(204), kOpen},
      {reply(302, "http://10.1.0.1/login?u=x"),
       {.kind = PortalFinding::Kind::Portal, .signIn = "http://10.1.0.1/login?u=x"}},
      {reply(307, "https://wifi.example/auth"),
       {.kind = PortalFinding::Kind::Portal, .signIn = "https://wifi.example/auth"}},
      {reply(200), {.kind = PortalFinding::Kind::Portal, .signIn = url}},
      {reply(511), {.kind = PortalFinding::Kind::Portal, .signIn = url}},
      {base::Fail(base::ErrorKind::IO, "timeout"), kNoAnswer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runner::ReadPortalReply(c.reply, url), c.want) << (c.reply ? c.reply->status : 0);
  }
}

class PortalTest : public testing::Test {
 protected:
  void SetUp() override {
    w.importProfile();
    for (auto* s : {&coreSite, &foreign, &dom}) s->SetReply(HttpReply::Status(204));
    w.checkSites(coreSite, foreign, dom);
    w.cfg().healthIntervalConnected = w.cfg().healthIntervalOther = w.cfg().healthIntervalNoNetwork = 200ms;
    w.cfg().networkQuiet = 100ms;
    w.cfg().checkDeadline = 300ms;
    w.cfg().probeTimeout = 300ms;
    w.cfg().portalMinInterval = 300ms;
    w.cfg().portalSignInInterval = 50ms;
    w.cfg().portalRecheck = 100ms;
    reporter = QueueOnlyReporter(w.box / "reports");
    w.cfg().Reporter = reporter;
    w.cue(json::array({json::object()}));
  }
  void TearDown() override {
    w.r->Stop();
    EXPECT_TRUE(w.r->WaitIdle(20s));
    EXPECT_TRUE(reporter->WaitIdle(20s));
  }
  size_t queuedReports() {
    EXPECT_TRUE(reporter->WaitIdle(20s));
    auto names = base::ListDir(reporter->Dir, ".json");
    return names ? names->size() : 0;
  }
  std::string reportTexts() {
    std::string out;
    if (auto names = base::ListDir(reporter->Dir, ".json")) {
      for (const std::string& n : *names)
        out += base::ReadFile(base::JoinPath(reporter->Dir, n)).value_or("") + "\n";
    }
    return out;
  }
  // Every check fails, as behind a portal that lets nothing through.
  void behindPortal() {
    w.SetPortal(kPortal);
    for (auto* s : {&coreSite, &foreign, &dom}) s->SetReply(HttpReply::Status(502));
  }
  void portalLetsGo() {
    for (auto* s : {&coreSite, &foreign, &dom}) s->SetReply(HttpReply::Status(204));
    w.SetPortal(kOpen);
  }

  LoopbackHttpServer coreSite, foreign, dom;
  std::shared_ptr<report::Reporter> reporter;
  RunnerWorld w;
};

// However the portal is met (a network change, a cycle of the loop's own turn, a check by hand),
// it is named with its sign-in address, the core stays, and nothing is restarted or reported.
TEST_F(PortalTest, APortalIsSaidQuietlyWhicheverWayItIsMet) {
  const std::vector<std::pair<const char*, std::function<void(runner::Runner&)>>> ways = {
      {"network change", [](runner::Runner& r) { r.NetworkChanged(); }},
      {"wake-up", [](runner::Runner& r) { r.Resumed(); }},
      {"the loop's own turn", [](runner::Runner&) {}},
  };
  for (const auto& [way, meet] : ways) {
    SCOPED_TRACE(way);
    portalLetsGo();
    ASSERT_TRUE(w.r->Start());
    ASSERT_EQ(w.r->State(), State::Connected);
    // The start's own probe found the network open; a cycle within the probe's minimum interval
    // would take that finding as it is.
    std::this_thread::sleep_for(w.r->Config().portalMinInterval);
    const int launched = w.launches();
    w.ClearChanges();
    behindPortal();
    meet(*w.r.get());
    ASSERT_TRUE(w.WaitChange(State::Degraded, "degraded: behind a portal", 5s));
    EXPECT_EQ(w.r->Status().detail, kPortal.signIn);
    std::this_thread::sleep_for(600ms);  // time for cycles, restarts and reports, should any come
    EXPECT_EQ(w.r->State(), State::Degraded);
    EXPECT_EQ(w.launches(), launched) << "a core restarted behind a portal";
    EXPECT_EQ(queuedReports(), 0u) << "reported what the portal did: " << reportTexts();
    w.r->Stop();
  }
}

// The probe asks again only after a failing cycle, and never more often than its minimum
// interval; a network whose checks pass is never probed.
TEST_F(PortalTest, TheProbeRunsOnlyAfterFailuresAndNotTooOften) {
  ASSERT_TRUE(w.r->Start());
  const int atStart = w.portalProbes.load();
  std::this_thread::sleep_for(1s);  // about five healthy cycles
  EXPECT_EQ(w.portalProbes.load(), atStart) << "probed while the checks passed";
  behindPortal();
  ASSERT_TRUE(w.WaitChange(State::Degraded, "degraded: behind a portal", 5s));
  const int found = w.portalProbes.load();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double most = seconds / std::chrono::duration<double>(w.r->Config().portalMinInterval).count() + 1;
  EXPECT_LE(w.portalProbes.load() - found, most) << "probed more often than every portalMinInterval";
}

// A network that answers nothing, the probe included, is a network that is down, not a portal.
TEST_F(PortalTest, NoAnswerAtAllIsNoNetworkNotAPortal) {
  ASSERT_TRUE(w.r->Start());
  w.SetPortal(kNoAnswer);
  coreSite.SetReply(HttpReply::Status(502));
  w.ClearChanges();
  w.r->NetworkChanged();
  ASSERT_TRUE(w.WaitChange(State::Degraded, "degraded: no network", 5s));
  EXPECT_EQ(w.r->Status().reason, runner::Reason::NoNetwork);
  EXPECT_EQ(queuedReports(), 0u);
}

// A connect behind a portal launches no core: it says so, and connects by itself once the portal
// lets go, even without a sign-in from the menu (the user signed in some other way).
TEST_F(PortalTest, AConnectBehindAPortalLaunchesNothingAndConnectsOnceItLetsGo) {
  behindPortal();
  ASSERT_TRUE(w.r->Start());
  EXPECT_EQ(runner::Describe(w.r->Status()), "behind a portal: waiting for a sign-in");
  EXPECT_EQ(w.r->Status().detail, kPortal.signIn);
  std::this_thread::sleep_for(300ms);  // a few rechecks
  EXPECT_EQ(w.launches(), 0) << "a core launched behind a portal";
  portalLetsGo();
  ASSERT_TRUE(WaitFor([&] { return w.r->State() == State::Connected; }, 10s))
      << runner::Describe(w.r->Status());
  EXPECT_EQ(w.launches(), 1);
  EXPECT_EQ(queuedReports(), 0u);
}

// The sign-in: from a core that is up and from a start that waits, the core goes (and no hold is
// taken), the run waits quietly while the portal holds on, and connects by itself once it lets go;
// a Stop ends a wait that never ends.
TEST_F(PortalTest, SigningInEndsTheCoreHoldsNothingAndConnectsOnceThePortalLetsGo) {
  auto holds = w.recordHolds();
  for (const bool coreUp : {true, false}) {
    SCOPED_TRACE(coreUp ? "with the core up" : "from a start that waits");
    portalLetsGo();
    if (coreUp) {
      ASSERT_TRUE(w.r->Start());
      behindPortal();
      w.r->NetworkChanged();
      ASSERT_TRUE(WaitFor([&] { return w.r->Status().reason == runner::Reason::Portal; }, 5s));
    } else {
      behindPortal();
      ASSERT_TRUE(w.r->Start());
    }
    const int launched = w.launches();
    auto url = w.r->SignIn();
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, kPortal.signIn);
    EXPECT_EQ(runner::Describe(w.r->Status()), "signing in to the network's portal");
    EXPECT_FALSE(w.r->Status().core) << "the core still runs during the sign-in";
    EXPECT_FALSE(w.r->Status().hold);
    EXPECT_FALSE(w.r->SignIn()) << "a second sign-in while one is under way";
    const int probes = w.portalProbes.load();
    ASSERT_TRUE(WaitFor([&] { return w.portalProbes.load() >= probes + 3; }, 5s))
        << "the wait does not probe";
    EXPECT_EQ(w.launches(), launched);

    portalLetsGo();
    ASSERT_TRUE(WaitFor([&] { return w.r->State() == State::Connected; }, 10s))
        << runner::Describe(w.r->Status());
    EXPECT_EQ(w.launches(), launched + 1);
    EXPECT_EQ(w.r->Status().attempt, 0) << "the sign-in spent a crash restart";
    EXPECT_EQ(holds->taken.load(), 0) << "traffic was held while the user signed in";
    EXPECT_EQ(queuedReports(), 0u);
    w.r->Stop();
  }

  // A portal that never lets go: the wait goes on until the user's Stop, which ends it for good.
  behindPortal();
  ASSERT_TRUE(w.r->Start());
  ASSERT_TRUE(w.r->SignIn());
  w.r->Stop();
  EXPECT_EQ(w.r->State(), State::Disconnected);
  const int probes = w.portalProbes.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.portalProbes.load(), probes) << "the wait went on after the Stop";
  EXPECT_EQ(w.launches(), 3);
}

}  // namespace
