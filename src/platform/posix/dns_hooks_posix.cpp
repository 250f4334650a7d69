#include "platform/dns_hooks.h"
#include "platform/process.h"

namespace platform {

// Where systemd-resolved manages DNS, the adapter's queries go to the address the core answers
// inside the tunnel; elsewhere the core's own routes and DNS hijacking carry the traffic, and
// there is nothing to set.
// The tool runs as root, so it is taken from the system's folders only, never through PATH.
void TunnelDnsUp(const std::string& interfaceName) {
  const std::string resolvectl = SystemProgram("resolvectl");
  if (resolvectl.empty()) return;
  RunHidden(resolvectl, {"dns", interfaceName, "172.19.0.2"});
  RunHidden(resolvectl, {"domain", interfaceName, "~."});
  RunHidden(resolvectl, {"flush-caches"});
}

void TunnelDnsDown(const std::string&) {
  const std::string resolvectl = SystemProgram("resolvectl");
  if (resolvectl.empty()) return;
  RunHidden(resolvectl, {"flush-caches"});
}

}  // namespace platform
