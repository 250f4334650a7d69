// The DNS hook of the Windows client that the core does not do itself.
#pragma once

namespace platform::dns_win32 {

// Empties the system's DNS cache through dnsapi's DnsFlushResolverCache (what "ipconfig
// /flushdns" calls), without starting a program. False when the function is missing or fails.
bool FlushResolverCache();

}  // namespace platform::dns_win32
