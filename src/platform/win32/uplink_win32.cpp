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

}  // namespace platform
