#include <algorithm>
#include <sstream>

#include "platform/network_watch.h"

namespace platform {

std::vector<std::string> NameServersOf(std::string_view resolvConf) {
  std::vector<std::string> out;
  std::istringstream lines{std::string(resolvConf)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, address;
    if (!(words >> key >> address) || key != "nameserver") continue;
    // A local stub (systemd-resolved's 127.0.0.53, a dnsmasq on 127.0.0.1) is reached by the
    // loopback device, never by the uplink; the tunnel's own DNS address is the core.
    if (address.starts_with("127.") || address == "::1" || address == "172.19.0.2") continue;
    if (const size_t zone = address.find('%'); zone != std::string::npos) address.resize(zone);
    out.push_back(address);
  }
  std::stable_partition(out.begin(), out.end(), [](const std::string& a) { return a.find(':') == std::string::npos; });
  return out;
}

}  // namespace platform
