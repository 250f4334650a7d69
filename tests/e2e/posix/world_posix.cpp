/*
 * Runs the world script as a child process and turns its output into values for tests. World::Up
 * runs up and then env, and the parsed facts stay in the World, whose destructor runs down. Later
 * commands go to the same script and folder; those that change the uplink or the portal hand back
 * the raw result for the caller to check. InClient only builds a command for the client's
 * namespace, and the caller runs it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "e2e/posix/world.h"

namespace e2e {

namespace {

using testing_support::RunResult;
using testing_support::RunSpec;

const int worldTimeoutMs = 60000;

}  // namespace

std::string WorldScript() { return base::JoinPath(HALVARN_TEST_SOURCE_DIR, "tests/e2e/world"); }

// Gives the first unmet need as a skip message; an empty string means the world can be built.
std::string WorldUnavailableReason() {
#ifndef __linux__
  return "the test world is built from Linux network namespaces";
#else
  if (::geteuid() != 0) return "the test world needs root (network namespaces and a TUN adapter)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "the test world needs /dev/net/tun";
  if (FindProgram("ip").empty()) return "the test world needs iproute2's ip";
  return "";
#endif
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // The usual system folders come after PATH, so tools in sbin are found even where PATH leaves it
  // out.
  dirs += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const std::string& dir : base::Split(dirs, ':')) {
    // An empty or relative entry would depend on the current directory, so only absolute folders
    // are tried.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = base::JoinPath(dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::map<std::string, std::string> ParseWorldEnv(const std::string& text) {
  std::map<std::string, std::string> facts;
  for (const std::string& line : base::Split(text, '\n')) {
    // The first '=' ends the name, so a value may hold more of them. A repeated name keeps its
    // last value.
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string quoted = line.substr(eq + 1);
    if (quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\'') {
      // Undoes shell single quoting: 'it'\''s' loses its outer quotes to become it'\''s, and then
      // reads it's.
      quoted = base::ReplaceAll(quoted.substr(1, quoted.size() - 2), "'\\''", "'");
    }
    facts[line.substr(0, eq)] = quoted;
  }
  return facts;
}

// Returns null with error filled in when either step fails; otherwise the caller owns the running
// world.
std::unique_ptr<World> World::Up(const std::string& dir, std::string& error) {
  // Owned by this process: should the test be killed, the world still goes down by itself.
  const RunResult up =
      testing_support::Run({.argv = {WorldScript(), "up", dir, "--owner", std::to_string(::getpid())},
                            .timeoutMs = worldTimeoutMs});
  if (up.status != 0) {
    error = "world up failed (status " + std::to_string(up.status) + "):\n" + up.err + up.out;
    return nullptr;
  }
  const RunResult env =
      testing_support::Run({.argv = {WorldScript(), "env", dir}, .timeoutMs = worldTimeoutMs});
  if (env.status != 0) {
    error = "world env failed:\n" + env.err;
    // The world is already up but no World object exists to end it, so it has to be taken down
    // here.
    testing_support::Run({.argv = {WorldScript(), "down", dir}, .timeoutMs = worldTimeoutMs});
    return nullptr;
  }
  return std::unique_ptr<World>(new World(WorldScript(), dir, ParseWorldEnv(env.out)));
}

World::~World() {
  const RunResult down = script("down");
  // EXPECT fits here because gtest's ASSERT macros return, which a destructor does not allow.
  EXPECT_EQ(down.status, 0) << "world down:\n" << down.err << down.out;
}

// Callers leave out the prefix: Fact("CLIENT_NS") looks up WORLD_CLIENT_NS. An unknown name fails
// the test but still returns an empty string, so the test runs on.
std::string World::Fact(const std::string& name) const {
  auto it = facts_.find("WORLD_" + name);
  EXPECT_NE(it, facts_.end()) << "the world has no fact WORLD_" << name;
  return it != facts_.end() ? it->second : std::string();
}

// The folder always follows the command, and an empty arg is dropped rather than passed as an
// empty word. The status is left to the caller.
RunResult World::script(const std::string& command, const std::string& arg) const {
  RunSpec run{.argv = {script_, command, dir_}, .timeoutMs = worldTimeoutMs};
  if (!arg.empty()) run.argv.push_back(arg);
  return testing_support::Run(run);
}

RunResult World::ServerStop() const { return script("server-stop"); }
RunResult World::ServerStart() const { return script("server-start"); }

std::string World::Uplink() const {
  const RunResult r = script("uplink");
  EXPECT_EQ(r.status, 0) << r.err;
  return std::string(base::TrimSpace(r.out));
}
RunResult World::UplinkSwitch(const std::string& to) const { return script("uplink-switch", to); }
RunResult World::UplinkDown() const { return script("uplink-down"); }
RunResult World::UplinkUp() const { return script("uplink-up"); }
RunResult World::DropFlows() const { return script("drop-flows"); }
RunResult World::Portal(const std::string& how, bool hijackDNS) const {
  // Passes two words after the folder, one more than script() takes.
  return testing_support::Run({.argv = {script_, "portal", dir_, how, hijackDNS ? "hijack" : "no-hijack"},
                               .timeoutMs = worldTimeoutMs});
}

std::string World::Outbound() const {
  const RunResult r = script("outbound");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

void World::OutboundReset() const {
  const RunResult r = script("outbound-reset");
  EXPECT_EQ(r.status, 0) << r.err;
}

RunSpec World::InClient(std::vector<std::string> argv, int timeoutMs) const {
  RunSpec launch;
  launch.argv = {FindProgram("ip"), "netns", "exec", Fact("CLIENT_NS")};
  launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
  // A proxy inherited from the calling shell would divert tools such as curl from the world's
  // network, so both spellings are covered.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "NO_PROXY"}) {
    launch.env[name] = std::nullopt;
  }
  launch.timeoutMs = timeoutMs;
  return launch;
}

// Joins the views in a fixed order, so that two snapshots can be compared as plain text.
std::string World::NetworkSnapshot() const {
  const std::string ip = FindProgram("ip");
  const std::vector<std::vector<std::string>> views = {
      {ip, "-br", "link"},
      {ip, "-4", "rule"},
      {ip, "-6", "rule"},
      {ip, "-4", "route", "show", "table", "all"},
      {ip, "-6", "route", "show", "table", "all"},
      {FindProgram("nft"), "list", "ruleset"},
      {FindProgram("cat"), "/etc/resolv.conf"},
  };
  std::string snapshot;
  for (const auto& argv : views) {
    const RunResult r = testing_support::Run(InClient(argv));
    snapshot += "$";
    // Starts at 1 to leave out the program's path, giving headings such as "$ -4 rule".
    for (size_t i = 1; i < argv.size(); ++i) snapshot += " " + argv[i];
    snapshot += "\n";
    // A view that fails puts its error in the text, and the remaining views are still taken.
    snapshot += r.status == 0 ? r.out : "failed: " + r.err;
  }
  return snapshot;
}

}  // namespace e2e
