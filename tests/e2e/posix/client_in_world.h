// The whole client with its TUN adapter inside the test world, driven through its console tray as a
// user would: a fixture for the end-to-end tests of the client itself.
#pragma once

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

namespace e2e {

using namespace std::chrono_literals;

// Processes inside a namespace that still run (an ended one that nobody reaped does not count).
inline std::string LivePids(const std::string& ns) {
  std::string live;
  const auto r = testing_support::Run({.argv = {e2e::FindProgram("ip"), "netns", "pids", ns}});
  for (const std::string& pid : base::Split(r.out, '\n')) {
    if (!pid.empty() && testing_support::ProcessAlive(std::stoi(pid))) live += pid + " ";
  }
  return live;
}

class ClientInWorld : public testing::Test {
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
    // The guardian ends a core a moment after its client, and itself after that; the world goes
    // down once they have.
    if (world) testing_support::WaitFor([&] { return LivePids(world->Fact("CLIENT_NS")).empty(); }, 5s);
    world.reset();
  }

  // The client's test build (its health loop paused for seconds, not a minute) in the client
  // namespace, with TUN, the world's check URLs and its certificate authority for DNS over HTTPS.
  void startClient() {
    const std::vector<std::string> urls = base::Split(world->Fact("CHECK_URLS"), ' ');
    ASSERT_EQ(urls.size(), 4u);
    std::string checks = urls[0] + "," + urls[1] + "," + urls[2] + "," + urls[3];
    if (portalProbe) checks += "," + (portalProbeUrl.empty() ? world->Fact("PORTAL_PROBE_URL") : portalProbeUrl);
    std::vector<std::string> argv = clientWrap;
    for (const std::string& arg : {testing_support::BinPath("halvarn-vpn-seams"), std::string("-connect"),
                                   std::string("-check-urls"), checks}) {
      argv.push_back(arg);
    }
    auto run = world->InClient(argv, 600000);
    run.env["LOCALAPPDATA"] = box.Path();
    run.env["SSL_CERT_FILE"] = world->Fact("CA_FILE");
    run.env["DISPLAY"] = std::nullopt;
    run.env["WAYLAND_DISPLAY"] = std::nullopt;
    run.keepInputOpen = true;
    for (const auto& [name, value] : clientEnv) run.env[name] = value;
    client = testing_support::Start(run);
    ASSERT_NE(client, nullptr);
  }
  // Waits for a status line that matches the pattern, printed after the first `after` lines;
  // the number of lines up to and including it, or 0 when none came before the deadline.
  size_t waitStatus(const std::string& pattern, size_t after = 0, std::chrono::milliseconds deadline = 60s) {
    size_t found = 0;
    testing_support::WaitFor(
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
    return testing_support::WaitFor(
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
  // Set for the client on top of the above.
  std::map<std::string, std::optional<std::string>> clientEnv;
  // A command line the client's runs inside, in the client namespace's own mounts (each launch
  // there has mounts of its own, which never reach the machine's).
  std::vector<std::string> clientWrap;
  // The client probes for portals (the world's probe URL as the fifth check URL, or this one).
  bool portalProbe = false;
  std::string portalProbeUrl;
};

}  // namespace e2e
