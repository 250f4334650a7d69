#include <algorithm>

#include "platform/network_watch.h"

namespace platform {

namespace {

// The words of a line, split at spaces and tabs. (No string streams: in the Windows client they
// would bring in the whole of the standard library's locale support.)
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

}  // namespace

std::vector<std::string> NameServersOf(std::string_view resolvConf) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= resolvConf.size()) {
    const size_t end = std::min(resolvConf.find('\n', at), resolvConf.size());
    const std::vector<std::string_view> words = wordsOf(resolvConf.substr(at, end - at));
    at = end + 1;
    if (words.size() < 2 || words[0] != "nameserver") continue;
    std::string address(words[1]);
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
