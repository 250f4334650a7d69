// The portal probe: whether the network, asked around the tunnel, lets traffic through or wants a
// sign-in on a page of its own first. A plain-HTTP request to a host that answers 204 goes
// straight out of the physical uplink; a portal answers it itself, with a redirect to its
// sign-in page or with a page of its own, and a network that is down does not answer at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/http_client.h"

namespace runner {

struct PortalFinding {
  enum class Kind : uint8_t {
    Open,      // the expected 204: no portal
    Portal,    // another answer: the network wants a sign-in first
    NoAnswer,  // nothing came back (or there is no uplink): the network is down, not a portal
  };
  Kind kind = Kind::NoAnswer;
  std::string signIn;  // Portal: where the user signs in (the redirect's target, else the probe URL)

  bool operator==(const PortalFinding&) const = default;
};

// What a reply to the probe of url means.
PortalFinding ReadPortalReply(const base::Result<net::HttpResponse>& reply, const std::string& url);

// One probe of url, bound to the physical uplink (the best one that is not tunnelInterface),
// within timeout. A URL that names its host by address needs no resolver; a host name is looked
// up from the uplink's own resolvers, around the tunnel.
PortalFinding ProbePortal(const std::string& url, const std::string& tunnelInterface,
                          std::chrono::milliseconds timeout);

}  // namespace runner
