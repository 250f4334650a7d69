// Changes of the machine's network that can break or mend a tunnel, as they happen, and whether the
// machine has a way out at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// One change, as the system reported it. Changes of the tunnel's own adapter never appear.
struct NetworkChange {
  enum class Kind {
    DefaultRoute,  // a default route (IPv4 or IPv6) appeared, was replaced or went away
    Link,          // an interface came up (and has a carrier) or went down
    Address,       // an interface gained or lost a usable address
    Lost,          // the system dropped some notifications: something changed, what is not known
  };
  Kind What = Kind::Lost;
  // The interface's name ("eth0", "Wi-Fi"); empty when the system did not say (and for Lost).
  std::string Interface;
  // Added, replaced or up: true; removed or down: false.
  bool Added = false;
  // The address or the gateway as text ("192.0.2.1", "fe80::1"), when there is one.
  std::string Detail;
};

// A running listener. Destroying it stops it; it returns once no call of the handler runs or will
// run, so what the handler uses may go away afterwards. Never destroy it from inside the handler.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

// Starts listening for changes. onChange runs on the listener's own task, one call at a time, and
// should hand the change on and return. Bursts are passed on as they come: letting a change
// settle is the receiver's business. tunnelInterface names the core's TUN adapter; its changes are
// ignored, because the tunnel going up or down is the client's own doing, not the network's.
// Linux: a netlink socket (links, addresses, default routes of the main table). Windows:
// NotifyRouteChange2, NotifyIpInterfaceChange and NotifyUnicastIpAddressChange.
base::Result<std::unique_ptr<NetworkWatch>> WatchNetwork(const std::string& tunnelInterface,
                                                         std::function<void(const NetworkChange&)> onChange);

// Whether the machine has a usable uplink now: a default route (IPv4 or IPv6) through an
// interface that is up, has a carrier and is not tunnelInterface. When the system cannot be
// asked, true: the caller then behaves as it would without this knowledge.
bool HasUsableUplink(const std::string& tunnelInterface);

// Whether the adapter's routes are in place: a default route (or the two halves of one) that
// leads into the adapter. The core adds them a step after its API answers, so until then traffic
// would still go by the uplink. NotSupported where the system cannot be asked this way. Windows:
// the IP helper's route table; while the routes are missing it waits a moment for the system's
// next route change before it answers, so a caller that asks again is woken by the change.
base::Result<bool> TunnelRoutesUp(const std::string& adapter);

// The interface that carries the machine's own way out, around the tunnel.
struct Uplink {
  std::string Name;    // "eth0", "Wi-Fi"
  uint32_t Index = 0;  // the system's interface index
};

// The interface of the best usable IPv4 default route (else IPv6) that is not tunnelInterface's;
// an error when there is none or the system cannot be asked. The tunnel's own routes do not
// hide it: on Linux the core routes through rules and tables of its own and the main table keeps
// the uplink's, and on Windows the uplink's route stays beside the adapter's.
base::Result<Uplink> PhysicalUplink(const std::string& tunnelInterface);

// Binds a socket that has not connected yet (its native handle as a number) to the uplink, so
// that what it sends leaves there, never through the tunnel: SO_BINDTODEVICE on Linux,
// IP_UNICAST_IF (IPV6_UNICAST_IF for IPv6 sockets) on Windows.
base::Result<void> BindToUplink(intptr_t socket, const Uplink& uplink);

// The resolvers of the uplink's own network (numeric addresses, IPv4 first), for a lookup that
// must not go into the tunnel: the system's resolver may point there. Windows: the DNS servers of
// the uplink's adapter. Linux: the name servers of /etc/resolv.conf, or of systemd-resolved's
// list of the links' own servers when the first file names only its local stub; never a
// loopback address or the tunnel's own DNS address. Empty when none is known.
std::vector<std::string> UplinkResolvers(const Uplink& uplink);

// The name servers that a resolv.conf text lists, in its order, without loopback addresses and
// without the tunnel's DNS address.
std::vector<std::string> NameServersOf(std::string_view resolvConf);

}  // namespace platform
