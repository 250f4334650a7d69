// The whole client with its TUN adapter inside the test world: connected through the world's real
// REALITY server, driven through its console tray like a user would.
#include "e2e/posix/client_in_world.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

class WorldHalvarn : public e2e::ClientInWorld {};

TEST_F(WorldHalvarn, RoutesModesBypassOutageQuitAndKill) {
  startClient();
  ASSERT_TRUE(waitStatus("● 已连接 · 智能分流 · 延迟 \\d+ ms")) << diagnostics();
  const std::string foreign = world->Fact("FOREIGN_HOST"), foreignIP = world->Fact("FOREIGN_IP");
  const std::string domestic = world->Fact("DOMESTIC1_HOST"), domesticIP = world->Fact("DOMESTIC1_IP");

  // Smart mode: the foreign site through the VPN, the domestic one direct.
  {
    auto a = hold(foreign, foreignIP), b = hold(domestic, domesticIP);
    EXPECT_TRUE(reportShows("VPN      1  " + foreign + "\r\n")) << diagnostics();
    EXPECT_TRUE(reportShows("直连       1  " + domestic + "\r\n")) << diagnostics();
  }

  // Global mode: both through the VPN.
  size_t mark = linesSoFar();
  click("全部走 VPN");
  ASSERT_TRUE(waitStatus("● 已连接 · 全部走 VPN · 延迟 \\d+ ms", mark)) << diagnostics();
  {
    auto b = hold(domestic, domesticIP);
    EXPECT_TRUE(reportShows("VPN      1  " + domestic + "\r\n")) << diagnostics();
  }

  // A program on the bypass list goes direct once the watcher has applied the list.
  const std::string direct = box / "e2e-direct-curl";
  std::filesystem::copy_file(curl, direct);
  mark = linesSoFar();
  click("智能分流（推荐）：国内直连，国外走 VPN");
  ASSERT_TRUE(waitStatus("● 已连接 · 智能分流 · 延迟 \\d+ ms", mark)) << diagnostics();
  click("不走 VPN 的程序…");
  // Without a desktop the client prints the path it would open: the command has been handled.
  ASSERT_TRUE(WaitFor([&] { return client->Errors().find("Tessevo: " + data("bypass.txt")) != std::string::npos; }))
      << diagnostics();
  mark = linesSoFar();
  ASSERT_TRUE(base::WriteFileAtomic(data("bypass.txt"), *base::ReadFile(data("bypass.txt")) + "e2e-direct-curl\n"));
  mark = waitStatus("○ 正在连接…", mark);
  ASSERT_TRUE(mark) << diagnostics();
  ASSERT_TRUE(waitStatus("● 已连接 · 智能分流 · 延迟 \\d+ ms", mark)) << diagnostics();
  {
    auto c = hold(foreign, foreignIP, direct);
    EXPECT_TRUE(reportShows("直连       1  " + foreign + "\r\n")) << diagnostics();
  }

  // The server goes away and comes back: the next cycles tell.
  mark = linesSoFar();
  ASSERT_EQ(world->ServerStop().status, 0);
  ASSERT_TRUE(waitStatus("▲ 连接异常：连不上 VPN 服务器", mark)) << diagnostics();
  mark = linesSoFar();
  ASSERT_EQ(world->ServerStart().status, 0);
  ASSERT_TRUE(waitStatus("● 已连接 · 智能分流 · 延迟 \\d+ ms", mark)) << diagnostics();

  // Quitting leaves the namespace's DNS and routes as they were.
  click("退出");
  const auto done = client->Wait();
  client.reset();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(WaitFor([&] { return world->NetworkSnapshot() == before; }, 5s))
      << world->NetworkSnapshot() << "\n--- before:\n" << before;

  // A killed client leaves no core and no adapter.
  startClient();
  ASSERT_TRUE(waitStatus("● 已连接 · 智能分流 · 延迟 \\d+ ms")) << diagnostics();
  ASSERT_NE(world->NetworkSnapshot(), before) << "the adapter is up while connected";
  testing_support::KillProcess(client->Pid());
  client->Wait();
  client.reset();
  EXPECT_TRUE(WaitFor([&] { return world->NetworkSnapshot() == before; }, 5s))
      << world->NetworkSnapshot() << "\n--- before:\n" << before;
  // Nothing of the client lives on in the namespace: not the core, not its guardian.
  EXPECT_TRUE(WaitFor([&] { return e2e::LivePids(world->Fact("CLIENT_NS")).empty(); }, 5s))
      << e2e::LivePids(world->Fact("CLIENT_NS"));
}

}  // namespace
