// Core configuration generation: the options of one run and the configuration built from them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "configgen/profile.h"

namespace configgen {

// What one run asks of the core besides the profile. A new record holds the defaults; run
// preparation fills in the paths, ports, secrets, mode and bypass list.
struct Options {
  // Folder of the initial rule-set files; required.
  std::string RuleSetDir;
  // The core's cache file; required.
  std::string CachePath;
  // Loopback port of the authenticated report inbound; 0 means no report inbound.
  int ReportPort = 0;
  std::string ReportUser;
  std::string ReportPass;
  // Core log level; empty keeps the template's.
  std::string LogLevel = "warn";
  // TUN adapter name; empty keeps the template's.
  std::string InterfaceName = "Halvarn";
  // Replaces the TUN inbound by a loopback mixed proxy inbound on MixedPort.
  bool NoTUN = false;
  int MixedPort = 0;
  // "smart", "global", or empty (same as "smart").
  std::string Mode;
  // Program file names whose traffic never enters the tunnel.
  std::vector<std::string> BypassProcess;
  // Loopback port of the core's Clash-style API; 0 means no API.
  int ClashPort = 0;
  // Bearer secret of that API; required when ClashPort is set.
  std::string ClashSecret;
};

// The built-in base configuration, compiled in from base_template.json.
std::string_view BaseTemplate();

// Validates the profile in place and builds the core configuration: two-space indented JSON with
// keys in byte order at every level and no final line break. Identical input gives identical
// bytes. A profile that fails validation gives its InvalidProfile error unchanged.
base::Result<std::string> Generate(Profile& profile, const Options& options);

// Placeholder name and its value, e.g. {"__UUID__", "..."}.
using PlaceholderTable = std::vector<std::pair<std::string, std::string>>;

// Replaces the placeholders inside every text value of the tree (member names stay). Each text is
// scanned once from left to right, so a value that itself contains a placeholder name is written
// as it is and never replaced again.
nlohmann::json replaceAll(nlohmann::json tree, const PlaceholderTable& table);

// The first element of the array that is an object whose "tag" member is the given text, or null
// when there is none (or list is no array).
nlohmann::json* findTag(nlohmann::json& list, std::string_view tag);
const nlohmann::json* findTag(const nlohmann::json& list, std::string_view tag);

// True for the route rule that sends mainland-China destinations direct: it has a "rule_set"
// array containing "geosite-cn" and its "outbound" is the text "direct".
bool isCNDirect(const nlohmann::json& rule);

}  // namespace configgen
