// Pointing the system's DNS into the tunnel and flushing its cache.
#pragma once

#include <string>

namespace platform {

// Once the core answers: sends the system's DNS queries for the adapter to the address the core
// serves inside the tunnel, and flushes the DNS cache, where the core does not do so itself (on
// Windows it does both, so nothing is left to do there). Every failure is silent.
void TunnelDnsUp(const std::string& interfaceName);
// After a run: flushes the DNS cache (on Windows through DnsFlushResolverCache, without starting
// a program). Every failure is silent.
void TunnelDnsDown(const std::string& interfaceName);

}  // namespace platform
