// Pointing the system's DNS into the tunnel and flushing its cache.
#pragma once

#include <string>

namespace platform {

// Once the core answers: sends the system's DNS queries for the adapter to the address the core
// serves inside the tunnel, and flushes the DNS cache. Every failure is silent.
void TunnelDnsUp(const std::string& interfaceName);
// After a run: flushes the DNS cache. Every failure is silent.
void TunnelDnsDown(const std::string& interfaceName);

}  // namespace platform
