#include "platform/win32/dns_hooks_win32.h"

#include <windows.h>

#include "platform/dns_hooks.h"
#include "platform/win32/proc.h"

namespace platform {

namespace dns_win32 {

// From the system folder only, like every library the client loads at run time; the function is
// exported by name without a header of its own.
bool FlushResolverCache() {
  static const auto flush = [] {
    HMODULE dnsapi = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return Proc<BOOL(WINAPI*)()>(dnsapi, "DnsFlushResolverCache");
  }();
  return flush != nullptr && flush() != FALSE;
}

}  // namespace dns_win32

// The core does this itself once its adapter is up: with auto_route it points the adapter's DNS
// at the address after the adapter's own (172.19.0.2), turns off the adapter's DNS registration
// and flushes the resolver cache once its routes are in place. Repeating it would only start
// two programs per connect.
void TunnelDnsUp(const std::string&) {}

// The core flushes the cache again when it closes its adapter, but only when it ends cleanly; a
// core that is terminated (a stop, the client's end) leaves answers that were resolved through
// the tunnel in the cache, so the client flushes it at every run's end.
void TunnelDnsDown(const std::string&) { (void)dns_win32::FlushResolverCache(); }

}  // namespace platform
