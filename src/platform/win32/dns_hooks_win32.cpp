#include "platform/dns_hooks.h"
#include "platform/process.h"

namespace platform {

// Windows then sends its DNS queries for the adapter into the tunnel, where the core answers them
// (172.19.0.2 lies in the adapter's network 172.19.0.1/30).
// The tools run with the client's administrator rights, so they come from the system folder by
// full path: a search would look in the program's folder and the current folder first.
void TunnelDnsUp(const std::string& interfaceName) {
  RunHidden(SystemProgram("netsh.exe"), {"interface", "ipv4", "set", "dnsservers", "name=" + interfaceName, "source=static",
                      "address=172.19.0.2", "register=none", "validate=no"});
  RunHidden(SystemProgram("ipconfig.exe"), {"/flushdns"});
}

// The DNS server setting is left alone: the adapter goes with the core.
void TunnelDnsDown(const std::string&) { RunHidden(SystemProgram("ipconfig.exe"), {"/flushdns"}); }

}  // namespace platform
