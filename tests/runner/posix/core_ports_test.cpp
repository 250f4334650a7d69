// The core listens on two ports the runner picks for each run, and in proxy-only mode on the
// user's proxy port as well. A port is picked by binding to port 0 and letting it go, so the
// system is free to hand out the same one again: a core given one port twice ends at start. In a
// namespace whose range of such ports holds only four, a pick that did not look at the others
// collides within a few runs.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "runner/runner_world.h"
#include "support/posix/net_namespace.h"

namespace {

using namespace runner_test;

TEST(CorePorts, EveryRunListensOnPortsOfItsOwn) {
  const std::string why = testing_support::NetNamespaceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto ns = testing_support::NetNamespace::Make(error);
  ASSERT_NE(ns, nullptr) << error;

  RunnerWorld w;
  constexpr int kProxyPort = 40001;
  w.cfg().NoTUN = true;
  w.cfg().MixedPort = kProxyPort;
  w.importProfile();
  ns->Inside([&] {
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40003\n";
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    ASSERT_TRUE(range >> low >> high);
    ASSERT_EQ(high - low, 3) << "the namespace's port range is " << low << "-" << high;
    for (int run = 0; run < 20; ++run) {
      auto made = w.r->supervisor().Generate();
      ASSERT_TRUE(made) << made.error().Message();
      const auto p = w.r->supervisor().Params();
      EXPECT_EQ((std::set<int>{p.port, p.clash, kProxyPort}).size(), 3u)
          << "run " << run << ": report port " << p.port << ", API port " << p.clash;
    }
  });
}

}  // namespace
