// The whole client healing itself in the test world: a move of the default route to the other
// uplink, the loss of every uplink and its return, and a wake-up from sleep while the VPN server
// forgot the tunnel's connections. The client runs with the shipped pauses between its checks, so
// every check out of turn seen here was caused by the event.
#include <fstream>

#include "e2e/posix/client_in_world.h"
#include "support/posix/private_bus.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

class WorldHeal : public e2e::ClientInWorld {
 protected:
  void SetUp() override {
    e2e::ClientInWorld::SetUp();
    clientEnv["HALVARN_TEST_REAL_INTERVALS"] = "1";
  }
  // The client's health cycles so far: each asks the first domestic site for "/", a request that
  // the tests themselves never make.
  size_t cycles() const {
    std::ifstream in(world->Fact("ACCESS_LOG"));
    const std::string mark = "-> " + world->Fact("DOMESTIC1_IP") + ":80 ";
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.find(mark) != std::string::npos && line.find("\"GET / ") != std::string::npos;
    return n;
  }
  bool reaches(const std::string& fact, const char* path) {
    const auto r = testing_support::Run(world->InClient({curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                                         "5", "http://" + world->Fact(fact) + path}));
    return r.out == "204";
  }
  size_t restartsSince(size_t mark) {
    const std::vector<std::string> lines = base::Split(client->Output(), '\n');
    size_t n = 0;
    for (size_t i = mark; i < lines.size(); ++i) n += lines[i] == "○ 正在自动重连…";
    return n;
  }
  // The status line shown now (an unchanged status prints no new line).
  bool showsNow(const std::string& pattern) const {
    const std::vector<std::string> lines = base::Split(client->Output(), '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->starts_with("●") || it->starts_with("○") || it->starts_with("▲")) return RE2::FullMatch(*it, pattern);
    }
    return false;
  }
  size_t queuedReports() const {
    auto names = base::ListDir(data("reports"), ".json");
    return names ? names->size() : 0;
  }
  // The client's processor time so far, in clock ticks.
  long cpuTicks() const {
    const std::string stat = base::ReadFile("/proc/" + std::to_string(client->Pid()) + "/stat").value_or("");
    const std::vector<std::string> f = base::Split(stat.substr(stat.rfind(')') + 2), ' ');
    return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
  }
};

const char* const kConnected = "● 已连接 · 智能分流 · 延迟 \\d+ ms";

// The default route moves to uplink B: a check comes at once (not at the next minute's turn), the
// status says connected, foreign and domestic sites open, and at most one core restart was needed.
TEST_F(WorldHeal, AMovedDefaultRouteIsCheckedAtOnceAndTheTunnelWorks) {
  startClient();
  ASSERT_TRUE(waitStatus(kConnected)) << diagnostics();
  const size_t before = cycles(), mark = linesSoFar();
  ASSERT_EQ(world->UplinkSwitch("b").status, 0);
  ASSERT_TRUE(WaitFor([&] { return cycles() > before; }, 10s)) << "no check after the route moved" << diagnostics();
  ASSERT_TRUE(WaitFor([&] { return showsNow(kConnected); }, 10s)) << diagnostics();
  EXPECT_TRUE(reaches("FOREIGN_IP", "/generate_204")) << diagnostics();
  EXPECT_TRUE(reaches("DOMESTIC2_IP", "/generate_204")) << diagnostics();
  EXPECT_LE(restartsSince(mark), 1u) << diagnostics();
  ASSERT_EQ(world->UplinkSwitch("a").status, 0);
}

// Every uplink gone: said within seconds, and then nothing restarts, nothing is reported and the
// client sits still; back within seconds of the uplinks' return.
TEST_F(WorldHeal, NoUplinkIsSaidAndWaitedOutQuietly) {
  startClient();
  ASSERT_TRUE(waitStatus(kConnected)) << diagnostics();
  const size_t reports = queuedReports();
  size_t mark = linesSoFar();
  ASSERT_EQ(world->UplinkDown().status, 0);
  struct Up {
    const e2e::World& w;
    ~Up() { w.UplinkUp(); }
  } up{*world};
  ASSERT_TRUE(waitStatus("▲ 连接异常：网络不可用", mark, 5s)) << diagnostics();
  const long ticks = cpuTicks();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(30s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double share = static_cast<double>(cpuTicks() - ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  EXPECT_LT(share, 0.01) << "the client kept a core busy while there was no network";
  EXPECT_EQ(restartsSince(mark), 0u) << diagnostics();
  EXPECT_EQ(queuedReports(), reports) << "reported while there was no network";

  mark = linesSoFar();
  ASSERT_EQ(world->UplinkUp().status, 0);
  // The first check after the return may still find a site failing while the network finds its
  // feet (a check may take its 8 s limit); the next one comes after the degraded interval (10 s).
  ASSERT_TRUE(waitStatus(kConnected, mark, 45s)) << diagnostics();
}

// A wake-up from sleep, announced by a stand-in logind on a system bus of the test's own, while
// the VPN server dropped the tunnel's connections as a network does during sleep.
TEST_F(WorldHeal, AWakeUpIsCheckedAtOnceAndTheTunnelComesBack) {
  if (const std::string why = testing_support::PrivateBusUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  std::filesystem::create_directories(box / "bus");
  auto bus = testing_support::PrivateSystemBus::Start(box / "bus", error);
  ASSERT_NE(bus, nullptr) << error;
  auto logind = testing_support::StandInLogind::Start(false, error);
  ASSERT_NE(logind, nullptr) << error;
  clientEnv["DBUS_SYSTEM_BUS_ADDRESS"] = bus->Address();
  startClient();
  ASSERT_TRUE(waitStatus(kConnected)) << diagnostics();

  ASSERT_TRUE(logind->Sleep());
  ASSERT_EQ(world->DropFlows().status, 0);
  const size_t before = cycles();
  ASSERT_TRUE(logind->Wake());
  EXPECT_TRUE(WaitFor([&] { return cycles() > before; }, 3s)) << "no check after the wake-up" << diagnostics();
  ASSERT_TRUE(WaitFor([&] { return cycles() > before && showsNow(kConnected); }, 10s)) << diagnostics();
  EXPECT_TRUE(reaches("FOREIGN_IP", "/generate_204")) << diagnostics();
}

}  // namespace

// A connect with every uplink already down launches nothing: it says so within seconds, reports
// nothing (no failed connect, no rule-set download that could only fail), and connects by itself
// once the uplinks are back.
TEST_F(WorldHeal, AConnectWithNoUplinkSaysSoAndConnectsOnItsReturn) {
  ASSERT_EQ(world->UplinkDown().status, 0);
  struct Up {
    const e2e::World& w;
    ~Up() { w.UplinkUp(); }
  } up{*world};
  startClient();
  ASSERT_TRUE(waitStatus("▲ 连接异常：网络不可用", 0, 10s)) << diagnostics();
  EXPECT_FALSE(waitStatus("○ 正在检测连通性…", 0, 0s)) << "checked a core that could reach nothing" << diagnostics();
  EXPECT_EQ(queuedReports(), 0u) << "reported while there was no network" << diagnostics();
  const size_t mark = linesSoFar();
  ASSERT_EQ(world->UplinkUp().status, 0);
  ASSERT_TRUE(waitStatus(kConnected, mark, 45s)) << diagnostics();
}
