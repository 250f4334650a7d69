// The Windows client end to end under Wine: its real core (sing-box.exe) in proxy-only mode,
// connected through a REALITY server (the Linux core) on the loopback address. Runs when the
// Windows build's test run names its folder in HALVARN_WINDOWS_BIN; skipped otherwise.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "support/core_harness.h"
#include "support/loopback_http_server.h"
#include "support/process.h"
#include "support/reality_server.h"
#include "support/scoped_env.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpReply;
using testing_support::WaitFor;

class WindowsClient : public testing::Test {
 protected:
  void SetUp() override {
    bin = testing_support::GetEnv("HALVARN_WINDOWS_BIN").value_or("");
    if (bin.empty()) GTEST_SKIP() << "run by the Windows build's tests (HALVARN_WINDOWS_BIN names its folder)";
    std::string why;
    server = core_test::RealityServer::Start(box, {{"foreign.test", "127.0.0.1"}}, why);
    if (!server) GTEST_SKIP() << why;
    site.SetReply(HttpReply::Status(204));
    held.SetReply(HttpReply::Never());
    port = *net::FreePort();
  }
  // The client's test build under Wine, its data folder in the sandbox (seen as Z:).
  testing_support::RunSpec client(std::vector<std::string> args) const {
    testing_support::RunSpec run;
    run.argv = {"/usr/bin/wine", base::JoinPath(bin, "halvarn-vpn-seams.exe")};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = {{"HALVARN_TEST_LOCALAPPDATA", "Z:" + box.Path()},
                {"HALVARN_TEST_STDIO_TRAY", "1"},
                {"HALVARN_MSG_SINK", "Z:" + box / "boxes.jsonl"},
                {"WINEDEBUG", "-all"},
                {"DISPLAY", std::nullopt}};
    run.timeoutMs = 180000;
    return run;
  }
  std::string data(const std::string& name) const { return box / ("HalvarnVPN/" + name); }

  std::string bin;
  testing_support::Sandbox box;
  std::unique_ptr<core_test::RealityServer> server;
  testing_support::LoopbackHttpServer site, held;
  int port = 0;
};

TEST_F(WindowsClient, ConnectsThroughARealityServerAndListsTheSite) {
  const auto imported = testing_support::Run(client({"-import", server->Link()}));
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_TRUE(base::FileExists(data("profile.json"))) << base::ReadFile(box / "boxes.jsonl").value_or("");

  auto run = client({"-connect", "-no-tun", std::to_string(port), "-check-urls",
                      site.URL("/generate_204") + "," + site.URL("/generate_204") + "," + site.URL("/") + "," +
                          site.URL("/generate_204")});
  run.keepInputOpen = true;
  auto c = testing_support::Start(run);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(testing_support::WaitForOutput(*c, "● 已连接 · 智能分流 · 延迟 ", 120s))
      << c->Output() << c->Errors() << base::ReadFile(data("core.log")).value_or("");
  const std::vector<std::string> lines = base::Split(c->Output(), '\n');
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"○ 未连接", "○ 正在连接…", "○ 正在检测连通性…"}));

  // A program using the local proxy reaches the foreign site through the VPN server.
  std::thread user([&] {
    net::HttpClient viaProxy({.proxy = net::HttpProxy{"http://127.0.0.1:" + std::to_string(port), "", ""},
                              .timeout = 30s});
    (void)viaProxy.Get("http://foreign.test:" + std::to_string(held.Port()) + "/hold");  // held open; its answer never comes
  });
  EXPECT_TRUE(held.WaitForRequests(1, 30s)) << base::ReadFile(data("core.log")).value_or("");
  EXPECT_TRUE(WaitFor(
      [&] {
        c->Write("查看各网站走向\n");
        std::this_thread::sleep_for(500ms);
        return base::ReadFile(data("routes.txt")).value_or("").find("VPN      1  foreign.test\r\n") !=
               std::string::npos;
      },
      60s))
      << base::ReadFile(data("routes.txt")).value_or("");
  held.Stop();
  user.join();

  c->Write("退出\n");
  const auto done = c->Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_FALSE(core_test::TryConnect(port, 500ms)) << "the core outlived the client";
}

}  // namespace
