// The machine's own way out on Windows: the interface of the best default route that is not the
// tunnel adapter's, and sockets bound to it with IP_UNICAST_IF.
//
// The adapter's routes sit beside the uplink's in the one routing table, with a lower metric, so
// an unbound socket leaves through the tunnel. IP_UNICAST_IF makes the stack send the socket's
// packets out of the named interface whatever the table prefers (the option that system
// services and browsers' own portal checks use for the same purpose); it takes the index in
// network byte order for IPv4 and in host order for IPv6.
// The socket headers come first (network_changes.h): the IP helper's headers use their types.
#include <ws2tcpip.h>

#include <optional>
#include <vector>

#include "platform/network_watch.h"
#include "platform/win32/network_changes.h"

namespace platform {

base::Result<Uplink> PhysicalUplink(const std::string& tunnelInterface) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (const DWORD err = GetIpForwardTable2(AF_UNSPEC, &table); err != NO_ERROR || table == nullptr) {
    return base::Fail("routing table: error " + std::to_string(err));
  }
  const network_win32::Lookups os = network_win32::SystemLookups();
  // IPv4 first, then the lowest route metric.
  std::optional<std::pair<std::pair<bool, ULONG>, Uplink>> best;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0 || row.InterfaceLuid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK)
      continue;
    const std::string alias = os.AliasOf(row.InterfaceLuid);
    if (alias == tunnelInterface) continue;
    MIB_IF_ROW2 link{};
    link.InterfaceLuid = row.InterfaceLuid;
    if (GetIfEntry2(&link) != NO_ERROR) continue;
    if (link.OperStatus != IfOperStatusUp || link.MediaConnectState == MediaConnectStateDisconnected)
      continue;
    const std::pair<bool, ULONG> rank{row.DestinationPrefix.Prefix.si_family != AF_INET, row.Metric};
    if (!best || rank < best->first) best = {rank, Uplink{alias, static_cast<uint32_t>(row.InterfaceIndex)}};
  }
  FreeMibTable(table);
  if (!best) return base::Fail(base::ErrorKind::NotFound, "no uplink");
  return best->second;
}

base::Result<void> BindToUplink(intptr_t socket, const Uplink& uplink) {
  const auto s = static_cast<SOCKET>(socket);
  WSAPROTOCOL_INFOW info{};
  int len = sizeof info;
  if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) != 0) {
    return base::Fail("socket family: error " + std::to_string(WSAGetLastError()));
  }
  int rc;
  if (info.iAddressFamily == AF_INET6) {
    const DWORD index = uplink.Index;
    rc = setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index);
  } else {
    const DWORD index = htonl(uplink.Index);
    rc = setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index);
  }
  if (rc != 0) return base::Fail("bind to " + uplink.Name + ": error " + std::to_string(WSAGetLastError()));
  return {};
}

std::vector<std::string> UplinkResolvers(const Uplink& uplink) {
  ULONG size = 16 * 1024;
  std::vector<char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                  GAA_FLAG_SKIP_FRIENDLY_NAME,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {};
  std::vector<std::string> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->IfIndex != uplink.Index && a->Ipv6IfIndex != uplink.Index) continue;
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      const sockaddr* sa = d->Address.lpSockaddr;
      if (sa == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
      } else if (sa->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
        // fec0:0:0:ffff::1-3 are what Windows lists for an IPv6 network that named no server.
        if (v6->sin6_addr.s6_addr[0] == 0xfe && (v6->sin6_addr.s6_addr[1] & 0xc0) == 0xc0) continue;
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      }
      if (text[0] != '\0') out.emplace_back(text);
    }
  }
  // The same filter as a resolv.conf's: loopback and the tunnel's own address are never the
  // uplink's.
  std::string asConf;
  for (const std::string& a : out) asConf += "nameserver " + a + "\n";
  return NameServersOf(asConf);
}

}  // namespace platform
