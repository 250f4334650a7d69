// The route log of one run: which sites the core reached, and whether directly or through the VPN.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/stop_signal.h"

namespace runner {

struct Route {
  std::string Host;  // the host name the core reported, else the destination address
  std::string Via;   // "VPN", "直连", "?" or the core's own name of the first outbound
  std::string Rule;  // the rule of the most recently counted connection; not shown
  int64_t Count = 0;
  std::chrono::system_clock::time_point LastSeen{};
};

// One open connection as the core's API lists it; only what the log reads.
struct ClashConn {
  std::string ID;
  std::string Host;
  std::string DestinationIP;
  std::vector<std::string> Chains;  // outbound names, the one used first
  std::string Rule;
};

// Decodes a reply of the API's connection list. A reply that is JSON of the expected shape but
// has no "connections" gives an empty list; anything that does not decode (not JSON, text after
// the value, a member of the wrong type) gives nullopt. Member names match without regard to
// letter case; invalid UTF-8 in texts becomes U+FFFD.
std::optional<std::vector<ClashConn>> DecodeConnections(std::string_view body);

// The route label of a connection's chain list.
std::string viaName(const std::vector<std::string>& chains);

class RouteLog {
 public:
  // Bound on the entries kept after every merge; the most recently seen stay.
  size_t maxEntries = 500;

  // Merges one reply: connections not seen in the previous reply are counted once each.
  void add(const std::vector<ClashConn>& connections);
  // Copies of every entry, newest first.
  std::vector<Route> Routes() const;

  // Asks the API at 127.0.0.1:port for its connections every interval (the pause starts after
  // the previous request was handled), each request limited to requestTimeout, over one kept-alive
  // connection, until stop closes. Failed requests and undecodable replies are skipped.
  void poll(const base::StopSignal& stop, int port, const std::string& secret,
            std::chrono::milliseconds interval, std::chrono::milliseconds requestTimeout);

 private:
  std::vector<Route> list() const;  // caller holds mu

  mutable std::mutex mu;
  std::unordered_map<std::string, Route> seen;  // key: Host + "|" + Via
  std::unordered_set<std::string> ids;          // connection IDs of the latest merged reply
};

// The route report's table rows and the no-records line, below a probe head.
std::string FormatRouteTable(const std::vector<Route>& routes, std::string_view filter);

}  // namespace runner
