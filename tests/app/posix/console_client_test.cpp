// The Linux client as a user runs it: the console tray with the real core, connected through a
// REALITY server on the loopback address, driven through its standard input.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "support/core_harness.h"
#include "support/reality_server.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "platform/posix/capture.h"
#include "platform/process.h"
#include "support/loopback_http_server.h"
#include "support/process.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::BinPath;
using testing_support::HttpReply;
using testing_support::WaitFor;

class ConsoleClient : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = core_test::RealityServer::Start(box, {{"foreign.test", "127.0.0.1"}}, why);
    // Without a server there is nothing to connect to, so the test is skipped with the reason
    // rather than failed.
    if (!server) GTEST_SKIP() << why;
    site.SetReply(HttpReply::Status(204));
    // A request to this server stays open, which keeps a connection through the proxy alive while
    // the test looks at the routes.
    held.SetReply(HttpReply::Never());
    const auto imported = testing_support::Run(
        {.argv = {BinPath("halvarn-vpn"), "-import", server->Link()}, .env = {{"LOCALAPPDATA", box.Path()}}});
    ASSERT_EQ(imported.status, 0) << imported.err;
    mixedPort = *net::FreePort();
  }

  std::unique_ptr<testing_support::Child> startClient(std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"LOCALAPPDATA", box.Path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    for (auto& [k, v] : extra) env[k] = v;
    return testing_support::Start(
        {.argv = {BinPath("halvarn-vpn"), "-connect", "-no-tun", std::to_string(mixedPort), "-check-urls",
                  site.URL("/generate_204") + "," + site.URL("/generate_204") + "," + site.URL("/") + "," +
                      site.URL("/generate_204")},
         .env = env,
         .keepInputOpen = true,
         .timeoutMs = 120000});
  }
  std::string data(const std::string& name) const { return box / ("HalvarnVPN/" + name); }

  // Declared first and so destroyed last: the servers below are gone before the sandbox is.
  testing_support::Sandbox box;
  std::unique_ptr<core_test::RealityServer> server;
  testing_support::LoopbackHttpServer site, held;
  int mixedPort = 0;
};

TEST_F(ConsoleClient, ConnectsListsTheSitesAndQuits) {
  auto client = startClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(testing_support::WaitForOutput(*client, "● 已连接 · 智能分流 · 延迟 ", 60s))
      << client->Output() << client->Errors() << base::ReadFile(data("core.log")).value_or("");
  // Every change of the status line is one line of standard output, in order.
  std::vector<std::string> lines = base::Split(client->Output(), '\n');
  // Three lines lead up to the connected state and the fourth reports it, so lines[3] may be read
  // below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"○ 未连接", "○ 正在连接…", "○ 正在检测连通性…"}));
  EXPECT_TRUE(RE2::FullMatch(lines[3], "● 已连接 · 智能分流 · 延迟 \\d+ ms")) << lines[3];
  EXPECT_NE(client->Errors().find("退出"), std::string::npos) << "the menu goes to standard error";

  // A program using the local proxy reaches a foreign site by name: through the VPN server.
  std::thread user([&] {
    net::HttpClient viaProxy(
        {.proxy = net::HttpProxy{"http://127.0.0.1:" + std::to_string(mixedPort), "", ""}, .timeout = 20s});
    (void)viaProxy.Get("http://foreign.test:" + std::to_string(held.Port()) + "/hold");  // held open; its answer never comes
  });
  ASSERT_TRUE(held.WaitForRequests(1, 20s)) << base::ReadFile(data("core.log")).value_or("");
  // Each try sends the menu command again and gives the client 300 ms to write routes.txt, as the
  // connection may not be listed at the first try.
  EXPECT_TRUE(WaitFor(
      [&] {
        client->Write("查看各网站走向\n");
        std::this_thread::sleep_for(300ms);
        return base::ReadFile(data("routes.txt")).value_or("").find("VPN      1  foreign.test\r\n") !=
               std::string::npos;
      },
      20s))
      << base::ReadFile(data("routes.txt")).value_or("");
  // Stopped before the join, because the thread is still inside Get until its connection ends or
  // its 20 s timeout passes.
  held.Stop();
  user.join();

  client->Write("退出\n");
  const auto done = client->Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  // Nothing may accept on the proxy port once the client has exited.
  EXPECT_FALSE(core_test::TryConnect(mixedPort, 500ms)) << "the core outlived the client";
}

TEST_F(ConsoleClient, SignalsQuitAndAKilledClientLeavesNoCore) {
  auto client = startClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(testing_support::WaitForOutput(*client, "● 已连接", 60s)) << client->Output() << client->Errors();
  client->Terminate();  // SIGTERM acts as the quit command
  EXPECT_EQ(client->Wait().status, 0);
  EXPECT_FALSE(core_test::TryConnect(mixedPort, 500ms));

  // Reuses the same profile and port, so this start also needs the first core to have let go of
  // the port.
  auto again = startClient();
  ASSERT_TRUE(testing_support::WaitForOutput(*again, "● 已连接", 60s)) << again->Output() << again->Errors();
  // A killed client cannot run its quit path, so the core has to end without its help. The check
  // below therefore polls for up to a second instead of looking once.
  testing_support::KillProcess(again->Pid());
  again->Wait();
  EXPECT_TRUE(WaitFor([&] { return !core_test::TryConnect(mixedPort, 100ms); }, 1s)) << "the core outlived the client";
}

// Started as root through sudo, a proxy-only client runs its core as the user who ran sudo: it
// needs no privilege, and the local proxy then carries only that user's rights. Its configuration
// is the user's own, in a folder of theirs alone, and the proxy works as before.
TEST_F(ConsoleClient, AsRootForAUserTheProxyOnlyCoreRunsAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The user nobody must be able to reach the core and its rule sets where this build keeps them.
  const std::string test = platform::SystemProgram("test");
  const platform::Identity nobody{.uid = 65534, .gid = 65534, .groups = {65534}};
  if (!platform::RunCaptured(test, {"-x", BinPath("sing-box")}, &nobody)) {
    GTEST_SKIP() << "the user nobody cannot run " << BinPath("sing-box") << " here";
  }
  std::filesystem::remove_all("/tmp/halvarn-core-65534");
  auto client = startClient({{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"SUDO_USER", std::nullopt}});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(testing_support::WaitForOutput(*client, "● 已连接", 60s))
      << client->Output() << client->Errors() << base::ReadFile(data("core.log")).value_or("");
  // The client's own child that is the core, and whose it is.
  std::string coreUid;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string status = base::ReadFile(entry.path().string() + "/status").value_or("");
    if (status.find("\nPPid:\t" + std::to_string(client->Pid()) + "\n") == std::string::npos) continue;
    if (status.rfind("Name:\tsing-box\n", 0) != 0) continue;
    const size_t uid = status.find("\nUid:\t");
    coreUid = status.substr(uid + 6, status.find('\t', uid + 6) - uid - 6);
  }
  EXPECT_EQ(coreUid, "65534") << "the core's real user";
  struct stat st;
  const std::string folder = ::stat("/run/user/65534", &st) == 0 ? "/run/user/65534/halvarn-core" : "/tmp/halvarn-core-65534";
  ASSERT_EQ(::stat((folder + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::FileExists(base::ProtectedDir(box / "HalvarnVPN") + "/config.json"))
      << "a configuration of root's was written too";
  net::HttpClient viaProxy(
      {.proxy = net::HttpProxy{"http://127.0.0.1:" + std::to_string(mixedPort), "", ""}, .timeout = 20s});
  auto reply = viaProxy.Get("http://foreign.test:" + std::to_string(site.Port()) + "/generate_204");
  ASSERT_TRUE(reply) << reply.error().Message() << base::ReadFile(data("core.log")).value_or("");
  EXPECT_EQ(reply->status, 204);
  client->Terminate();
  EXPECT_EQ(client->Wait().status, 0);
  EXPECT_FALSE(core_test::TryConnect(mixedPort, 500ms));
  std::filesystem::remove_all("/tmp/halvarn-core-65534");
}

}  // namespace
