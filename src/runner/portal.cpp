#include "runner/portal.h"

#include "platform/network_watch.h"

namespace runner {

PortalFinding ReadPortalReply(const base::Result<net::HttpResponse>& reply, const std::string& url) {
  if (!reply) return {};
  if (reply->status == 204) return {.kind = PortalFinding::Kind::Open};
  // A redirect names the sign-in page; a page of the portal's own is its sign-in page.
  return {.kind = PortalFinding::Kind::Portal, .signIn = reply->redirect.empty() ? url : reply->redirect};
}

PortalFinding ProbePortal(const std::string& url, const std::string& tunnelInterface,
                          std::chrono::milliseconds timeout) {
  auto uplink = platform::PhysicalUplink(tunnelInterface);
  if (!uplink) return {};
  // Never through the core: no proxy, and the socket leaves by the uplink, not by the tunnel's
  // routes. The portal's redirect is the finding, so it is not followed.
  net::HttpClient client(
      {.proxy = std::nullopt,
       .keepAlive = false,
       .timeout = timeout,
       .followRedirects = false,
       .onSocket = [u = *uplink](intptr_t s) { return platform::BindToUplink(s, u).has_value(); }});
  net::HttpRequest req;
  req.url = url;
  req.headersOnly = true;
  return ReadPortalReply(client.Do(req), url);
}

}  // namespace runner
