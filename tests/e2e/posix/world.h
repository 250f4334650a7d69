// A closed test world for end-to-end runs (tests/e2e/world), seen from a test: build it, read its
// facts, run programs inside its client namespace, stop and start its VPN server.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace e2e {

// Why a world cannot be built here (Linux, root and a TUN device are needed), or empty.
std::string WorldUnavailableReason();

// The world script, tests/e2e/world.
std::string WorldScript();

// Absolute path of a program in PATH or the system folders; empty when there is none.
std::string FindProgram(const std::string& name);

class World {
 public:
  // `world up DIR`; null with the script's own words in error when it fails (it then removes
  // whatever it made itself).
  static std::unique_ptr<World> Up(const std::string& dir, std::string& error);
  // `world down DIR`.
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // One fact of `world env`, named without its WORLD_ prefix ("CLIENT_NS", "LINK", ...); fails
  // the test when the world has no such fact.
  std::string Fact(const std::string& name) const;
  const std::string& Dir() const { return dir_; }

  // Stops or starts only the REALITY server; the script's result.
  testing_support::RunResult ServerStop() const;
  testing_support::RunResult ServerStart() const;

  // The client's uplinks: which one holds the default route ("a", "b", "p" or "down"), moving it
  // ("a", "b", "p" (the portal's network), or empty for the other of a and b), losing the carrier of both and getting it back.
  std::string Uplink() const;
  testing_support::RunResult UplinkSwitch(const std::string& to = "") const;
  testing_support::RunResult UplinkDown() const;
  testing_support::RunResult UplinkUp() const;
  // Arms uplink p's portal: "redirect" (to its sign-in page), "page" (the page itself at any
  // address) or "silent" (nothing answers), with its resolver answering every name or not; "open"
  // disarms it, as the sign-in page's submit does.
  testing_support::RunResult Portal(const std::string& how, bool hijackDNS = true) const;
  // The VPN server forgets every connection it holds without telling the client.
  testing_support::RunResult DropFlows() const;
  // What came over the uplinks from the client side since the world came up or the last
  // OutboundReset, besides the VPN connection and neighbour discovery: "ADDRESS PROTOCOL PACKETS"
  // lines, sorted, empty when nothing else left. Anything foreign here went around the tunnel.
  std::string Outbound() const;
  void OutboundReset() const;

  // A run of argv (argv[0] absolute) inside the client namespace, with the environment's proxy
  // variables removed so that "direct" means direct.
  testing_support::RunSpec InClient(std::vector<std::string> argv, int timeoutMs = 30000) const;

  // What the client namespace's network looks like: interfaces, rules and routes of both
  // families, the firewall's whole rule set, and its resolv.conf as programs inside it read it.
  std::string NetworkSnapshot() const;

 private:
  World(std::string script, std::string dir, std::map<std::string, std::string> facts)
      : script_(std::move(script)), dir_(std::move(dir)), facts_(std::move(facts)) {}
  testing_support::RunResult script(const std::string& command, const std::string& arg = "") const;

  std::string script_;
  std::string dir_;
  std::map<std::string, std::string> facts_;
};

// Parses `world env` output: NAME='value' lines, values in single quotes with '\'' for a quote.
std::map<std::string, std::string> ParseWorldEnv(const std::string& text);

}  // namespace e2e
