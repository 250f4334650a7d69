// The runner driving the real core: proxy-only on both targets, with TUN inside a private network
// namespace on Linux (as root).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/rand.h"

#include "support/core_harness.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "runner/runner_world.h"
#include "support/loopback_http_server.h"
#include "support/wait_for.h"

namespace {

using namespace runner_test;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;

// A runner over a real installation: the real core and the six rule sets.
class RealCoreRun : public testing::Test {
 protected:
  void SetUp() override {
    if (!core_test::CoreAvailable()) GTEST_SKIP() << "the real core is not available";
    const core_test::CoreInstall install = core_test::MakeInstall(w.box);
    w.cfg().InstallDir = install.installDir;
    w.cfg().DataDir = install.dataDir;
    w.cfg().CoreBin = core_test::CorePath();
    w.importProfile();
    w.cfg().NoTUN = true;
    w.cfg().MixedPort = *net::FreePort();
    w.cfg().checkDeadline = 1s;
    w.cfg().probeTimeout = 5s;
    site.SetReply(HttpReply::Status(204));
    // The profile's server is a closed loopback port: the core check, sent through the proxy
    // outbound, fails; the other checks go through the local proxy, which sends loopback
    // destinations direct.
    w.checkSites(site, site, site);
  }

  RunnerWorld w;
  LoopbackHttpServer site;
};

// A cache the core finds broken does not keep the client from connecting: the core makes it
// anew, or where the client holds it, the client empties it for the restart that follows.
TEST_F(RealCoreRun, ABrokenCacheIsMadeAnewAndTheRunComesUp) {
  const std::string cache = base::JoinPath(base::ProtectedDir(w.cfg().DataDir), "cache.db");
  ASSERT_TRUE(base::MakeDirs(base::ProtectedDir(w.cfg().DataDir)));
  const std::string garbage = base::RandHex(10000);
  ASSERT_TRUE(base::WriteFileAtomic(cache, garbage));
  (void)w.r->Start();  // the first core may end on the broken cache; its restart comes up
  ASSERT_TRUE(testing_support::WaitFor([&] { return w.r->State() == State::Degraded; }, 30s))
      << runner::Describe(w.r->Snapshot()) << "\n" << w.box.Read("data/core.log");
  EXPECT_NE(base::ReadFile(cache).value_or(garbage), garbage);
#ifdef _WIN32
  // The client holds the cache, so the first core could not remove it and ended; the restart
  // found it emptied.
  const auto changes = w.Changes();
  EXPECT_NE(std::find(changes.begin(), changes.end(), StateChange{State::Connecting, "reconnecting (1/3)"}),
            changes.end());
#endif
}

TEST_F(RealCoreRun, ProxyOnlyRunChecksPollsAndStops) {
  ASSERT_TRUE(w.r->Start()) << w.box.Read("data/core.log");
  EXPECT_TRUE(w.WaitChange(State::Connecting, "checking"));
  EXPECT_EQ(w.r->State(), State::Degraded);
  const runner::Health h = w.r->Health();
  EXPECT_FALSE(h.Core);
  EXPECT_TRUE(h.Foreign);
  EXPECT_TRUE(h.CN);
  // What the core's failing proxy outbound made of the request is what the errors record.
  EXPECT_TRUE(h.Errors.starts_with("core: ")) << h.Errors;
  EXPECT_EQ(h.Errors.find("foreign:"), std::string::npos) << h.Errors;

  // The report inbound wants the run's credentials.
  const auto p = w.r->supervisor().Params();
  net::HttpClient wrong({.proxy = net::HttpProxy{"http://127.0.0.1:" + std::to_string(p.port), p.user, "wrong"},
                         .timeout = 5s});
  auto denied = wrong.Get(site.URL("/generate_204"));
  ASSERT_TRUE(denied) << denied.error().Message();
  EXPECT_EQ(denied->status, 407);
  auto right = w.r->checks().Probe(site.URL("/generate_204"));
  EXPECT_FALSE(right) << "the proxy outbound has no server behind it";

  // A connection held open through the local proxy shows up in the route log, decoded from the
  // real API's reply.
  LoopbackHttpServer held;
  held.SetReply(HttpReply::Never());
  std::thread user([&] {
    net::HttpClient viaProxy(
        {.proxy = net::HttpProxy{"http://127.0.0.1:" + std::to_string(w.r->Config().MixedPort), "", ""}, .timeout = 10s});
    (void)viaProxy.Get(held.URL("/held"));  // held open; its answer never comes
  });
  // The probe above went through the proxy outbound, so the log may also hold that connection,
  // via the VPN; the held one goes direct.
  const auto heldDirect = [&] {
    for (const auto& r : w.r->Routes()) {
      if (r.Host == "127.0.0.1" && r.Via == "直连") return true;
    }
    return false;
  };
  EXPECT_TRUE(testing_support::WaitFor(heldDirect, 15s));
  held.Stop();
  user.join();

  w.r->Stop();
  EXPECT_EQ(w.r->State(), State::Disconnected);
  EXPECT_EQ(w.Changes().back(), (StateChange{State::Disconnected, "disconnected"}));
  EXPECT_FALSE(core_test::TryConnect(p.port, 500ms)) << "the core outlived Stop";
  // The core kept its cache where it was given, in the file the client holds on Windows.
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(base::JoinPath(base::DirName(w.r->Config().ConfigPath()), "cache.db"), ec), 0u)
      << ec.message();
}

TEST_F(RealCoreRun, KillingTheClientEndsTheRealCore) {
  auto host = testing_support::Start(
      {.argv = {testing_support::BinPath("runner_host"), "--install", w.r->Config().InstallDir, "--data", w.r->Config().DataDir,
                "--core", w.r->Config().CoreBin, "--no-tun", std::to_string(w.r->Config().MixedPort)},
       .timeoutMs = 60000,
       .withoutConsole = true});
  ASSERT_NE(host, nullptr);
  // The core answers on its local proxy once it runs.
  ASSERT_TRUE(core_test::WaitForAccept(w.r->Config().MixedPort, 20s)) << w.box.Read("data/core.log");
  testing_support::KillProcess(host->Pid());
  const auto out = host->Wait();
  EXPECT_TRUE(testing_support::WaitFor([&] { return !core_test::TryConnect(w.r->Config().MixedPort, 200ms); }, 2s))
      << "the core outlived the client:\n" << out.out;
}

#ifndef _WIN32
// As root in a data folder that belongs to another user, the core reads its configuration and
// keeps its cache in a folder of root's own, and both work there.
TEST_F(RealCoreRun, ARootCoreInAUsersDataFolderWorksFromRootsOwnFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as the client has it for the adapter";
  ASSERT_EQ(::chmod(w.box.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(w.r->Config().DataDir.c_str(), 65534, 65534), 0);
  const std::string dir = base::DirName(w.r->Config().ConfigPath());
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      ::rmdir(base::DirName(dir).c_str());
    }
  } cleanup{dir};
  ASSERT_TRUE(dir.starts_with("/run/halvarnvpn/")) << dir;
  ASSERT_TRUE(w.r->Start()) << w.box.Read("data/core.log");
  EXPECT_TRUE(base::FileExists(base::JoinPath(dir, "cache.db")));
  EXPECT_FALSE(base::FileExists(w.data("cache.db")));
  EXPECT_FALSE(base::FileExists(w.data("config.json")));
  w.r->Stop();
}

// Runs a command, returning its exit status.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST_F(RealCoreRun, WithTunInsideAPrivateNetworkNamespace) {
  if (geteuid() != 0 || !base::FileExists("/dev/net/tun")) GTEST_SKIP() << "needs root and /dev/net/tun";
  const std::string ns = "hvr-" + base::RandHex(4);
  ASSERT_EQ(sh("ip netns add " + ns), 0);
  struct Cleanup {
    std::string ns;
    ~Cleanup() { sh("ip netns delete " + ns); }
  } cleanup{ns};
  ASSERT_EQ(sh("ip netns exec " + ns + " ip link set lo up"), 0);
  // A way out, as far as the runner can tell (without one it would launch nothing and wait): a
  // link with a default route, whose other end stays inside the namespace.
  ASSERT_EQ(sh("ip netns exec " + ns + " ip link add up0 type veth peer name up1"), 0);
  ASSERT_EQ(sh("ip netns exec " + ns + " ip addr add 198.18.0.2/24 dev up0"), 0);
  ASSERT_EQ(sh("ip netns exec " + ns + " ip link set up1 up"), 0);
  ASSERT_EQ(sh("ip netns exec " + ns + " ip link set up0 up"), 0);
  ASSERT_EQ(sh("ip netns exec " + ns + " ip route add default via 198.18.0.1"), 0);
  auto run = testing_support::Run(
      {.argv = {"/usr/sbin/ip", "netns", "exec", ns, testing_support::BinPath("runner_host"), "--install",
                w.r->Config().InstallDir, "--data", w.r->Config().DataDir, "--core", w.r->Config().CoreBin, "--stop-on", "checking"},
       .timeoutMs = 60000});
  EXPECT_EQ(run.status, 0) << run.out << run.err << w.box.Read("data/core.log");
  EXPECT_NE(run.out.find("state 1 checking\n"), std::string::npos) << run.out << w.box.Read("data/core.log");
  EXPECT_NE(run.out.find("state 0 disconnected\n"), std::string::npos) << run.out;
  // The adapter went with the core.
  EXPECT_NE(sh("ip netns exec " + ns + " ip link show Halvarn"), 0);
}
#endif

}  // namespace
