#include "runner/portal.h"

#include <algorithm>

#include "net/dns_message.h"
#include "platform/network_watch.h"

namespace runner {

PortalFinding ReadPortalReply(const base::Result<net::HttpResponse>& reply, const std::string& url) {
  if (!reply) return {};
  if (reply->status == 204) return {.kind = PortalFinding::Kind::Open};
  // A redirect names the sign-in page; a page of the portal's own is its sign-in page.
  return {.kind = PortalFinding::Kind::Portal, .signIn = reply->redirect.empty() ? url : reply->redirect};
}

namespace {

// The host of an http URL ("http://HOST[:PORT]/…"), or "" for a literal address, which needs no
// lookup.
std::string hostNameOf(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return "";
  std::string host = url.substr(start + 3, url.find_first_of(":/?#", start + 3) - start - 3);
  if (host.empty() || host.front() == '[') return "";  // IPv6 literals come in brackets
  if (host.find_first_not_of("0123456789.") == std::string::npos) return "";
  return host;
}

}  // namespace

PortalFinding ProbePortal(const std::string& url, const std::string& tunnelInterface,
                          std::chrono::milliseconds timeout) {
  auto uplink = platform::PhysicalUplink(tunnelInterface);
  if (!uplink) return {};
  auto bind = [u = *uplink](intptr_t s) { return platform::BindToUplink(s, u).has_value(); };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  net::HttpRequest req;
  req.url = url;
  req.headersOnly = true;
  // A probe URL that names its host is looked up the way the network itself answers, from the
  // uplink's own resolvers over the uplink: the system's resolver points into the tunnel, whose
  // core may just have been stopped. A portal's resolver that answers every name with its own
  // address makes the probe meet the portal, as it should. Where no resolver answers, the
  // network is taken as down: nothing a browser asks by name would work on it either.
  if (const std::string host = hostNameOf(url); !host.empty()) {
    for (const std::string& server : platform::UplinkResolvers(*uplink)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto found = net::LookupA(host, server, bind, std::min(left, timeout / 2));
      if (found && !found->empty()) {
        req.address = found->front();
        break;
      }
    }
    if (req.address.empty()) return {};
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return {};
  // Never through the core: no proxy, and the socket leaves by the uplink, not by the tunnel's
  // routes. The portal's redirect is the finding, so it is not followed.
  net::HttpClient client(
      {.proxy = std::nullopt, .keepAlive = false, .timeout = left, .followRedirects = false, .onSocket = bind});
  return ReadPortalReply(client.Do(req), url);
}

}  // namespace runner
