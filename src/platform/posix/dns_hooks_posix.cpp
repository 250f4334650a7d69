#include "platform/dns_hooks.h"
#include "platform/process.h"

namespace platform {

// Where systemd-resolved manages DNS, the adapter's queries go to the address the core answers
// inside the tunnel; elsewhere the core's own routes and DNS hijacking carry the traffic, and
// there is nothing to set.
void TunnelDnsUp(const std::string& interfaceName) {
  if (!OnSearchPath("resolvectl")) return;
  RunHidden("resolvectl", {"dns", interfaceName, "172.19.0.2"});
  RunHidden("resolvectl", {"domain", interfaceName, "~."});
  RunHidden("resolvectl", {"flush-caches"});
}

void TunnelDnsDown(const std::string&) {
  if (!OnSearchPath("resolvectl")) return;
  RunHidden("resolvectl", {"flush-caches"});
}

}  // namespace platform
