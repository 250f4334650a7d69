// The whole client with its TUN adapter inside the test world: connected through the world's real
// REALITY server, driven through its console tray like a user would.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "e2e/posix/world.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

// Processes inside a namespace that still run (an ended one that nobody reaped does not count).
std::string livePids(const std::string& ns) {
  std::string live;
  const auto r = testing_support::Run({.argv = {e2e::FindProgram("ip"), "netns", "pids", ns}});
  for (const std::string& pid : base::Split(r.out, '\n')) {
    if (!pid.empty() && testing_support::ProcessAlive(std::stoi(pid))) live += pid + " ";
  }
  return live;
}

class WorldHalvarn : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = e2e::WorldUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    curl = e2e::FindProgram("curl");
    ASSERT_FALSE(curl.empty()) << "curl is missing; run scripts/setup";
    std::string error;
    world = e2e::World::Up(box / "world", error);
    ASSERT_NE(world, nullptr) << error;
    // The link is imported the way a user would, before the tray runs.
    const auto imported = testing_support::Run({.argv = {testing_support::BinPath("halvarn-vpn"), "-import",
                                                         world->Fact("LINK")},
                                                .env = {{"LOCALAPPDATA", box.Path()}}});
    ASSERT_EQ(imported.status, 0) << imported.err;
    before = world->NetworkSnapshot();
  }
  void TearDown() override {
    if (client) {
      testing_support::KillProcess(client->Pid());
      client->Wait();
    }
    world.reset();
  }

  // The client's test build (its health loop paused for seconds, not a minute) in the client
  // namespace, with TUN, the world's check URLs and its certificate authority for DNS over HTTPS.
  void startClient() {
    const std::vector<std::string> urls = base::Split(world->Fact("CHECK_URLS"), ' ');
    ASSERT_EQ(urls.size(), 4u);
    auto run = world->InClient({testing_support::BinPath("halvarn-vpn-seams"), "-connect", "-check-urls",
                                urls[0] + "," + urls[1] + "," + urls[2] + "," + urls[3]},
                               600000);
    run.env["LOCALAPPDATA"] = box.Path();
    run.env["SSL_CERT_FILE"] = world->Fact("CA_FILE");
    run.env["DISPLAY"] = std::nullopt;
    run.env["WAYLAND_DISPLAY"] = std::nullopt;
    run.keepInputOpen = true;
    client = testing_support::Start(run);
    ASSERT_NE(client, nullptr);
  }
  // Waits for a status line that matches the pattern, printed after the first `after` lines;
  // the number of lines up to and including it, or 0 when none came before the deadline.
  size_t waitStatus(const std::string& pattern, size_t after = 0, std::chrono::milliseconds deadline = 60s) {
    size_t found = 0;
    WaitFor(
        [&] {
          const std::vector<std::string> lines = base::Split(client->Output(), '\n');
          for (size_t i = after; i < lines.size(); ++i) {
            if (RE2::FullMatch(lines[i], pattern)) {
              found = i + 1;
              return true;
            }
          }
          return false;
        },
        deadline);
    return found;
  }
  size_t linesSoFar() const { return base::Split(client->Output(), '\n').size() - 1; }
  void click(const std::string& title) { ASSERT_TRUE(client->Write(title + "\n")); }
  std::string data(const std::string& name) const { return box / ("HalvarnVPN/" + name); }

  // A request by name that the site answers only after a while, so the poller sees it open.
  std::unique_ptr<testing_support::Child> hold(const std::string& host, const std::string& ip,
                                               const std::string& program = "") {
    return testing_support::Start(world->InClient(
        {program.empty() ? curl : program, "-s", "--max-time", "60", "--resolve", host + ":80:" + ip,
         "http://" + host + world->Fact("HOLD_PATH")},
        70000));
  }
  // Asks for the route report until it holds the row.
  bool reportShows(const std::string& row) {
    return WaitFor(
        [&] {
          click("查看各网站走向");
          std::this_thread::sleep_for(300ms);
          return base::ReadFile(data("routes.txt")).value_or("").find(row) != std::string::npos;
        },
        30s);
  }
  std::string diagnostics() {
    return "\n--- client output:\n" + client->Output() + "\n--- client errors:\n" + client->Errors() +
           "\n--- core.log:\n" + base::ReadFile(data("core.log")).value_or("") + "\n--- routes.txt:\n" +
           base::ReadFile(data("routes.txt")).value_or("");
  }

  testing_support::Sandbox box;
  std::unique_ptr<e2e::World> world;
  std::unique_ptr<testing_support::Child> client;
  std::string curl, before;
};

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
  EXPECT_TRUE(WaitFor([&] { return livePids(world->Fact("CLIENT_NS")).empty(); }, 5s))
      << livePids(world->Fact("CLIENT_NS"));
}

}  // namespace
