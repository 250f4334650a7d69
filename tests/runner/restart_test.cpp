// A restart's traffic hold: taken before the old core ends, ended once the new one answers, and
// never left behind by a restart that fails. A recording hold stands in for the platform's, which
// would change the machine's own routing (the end-to-end tests show the real one at work).
#include <gtest/gtest.h>

#include <mutex>

#include "runner/runner_world.h"
#include "support/loopback_http_server.h"

namespace {

using namespace runner_test;
using nlohmann::json;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;

class RestartTest : public testing::Test {
 protected:
  void SetUp() override {
    w.importProfile();
    site.SetReply(HttpReply::Status(204));
    w.cfg().CoreCheckURL = w.cfg().ForeignCheckURL = site.URL("/generate_204");
    w.cfg().DomesticCheckURL = w.cfg().DomesticCheckURL2 = site.URL("/");
    // The order of what happens to the network: the hold, the old tunnel going, the new one coming.
    w.cfg().onTunnelUp = [this] { add("tunnel up"); };
    w.cfg().onTunnelDown = [this] { add("tunnel down"); };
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

  // Declared first, so the runner, whose Stop on the way out still calls the hooks, goes first.
  std::mutex mu;
  std::vector<std::string> events;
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

}  // namespace
