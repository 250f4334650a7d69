// Turns the IP helper's change notifications into the network changes the client reports, apart
// from the notifications themselves so that tests can feed it rows (Wine never sends any).
#pragma once

// The socket headers come first: the IP helper's headers use their types.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/network_watch.h"

namespace platform::network_win32 {

// What the filter asks of the system about an interface.
struct Lookups {
  // The interface's alias ("Wi-Fi", "Halvarn"); empty when it is unknown (gone).
  std::function<std::string(const NET_LUID&)> AliasOf;
  // Whether it is connected in that family; nullopt when it has no such IP interface (any more).
  std::function<std::optional<bool>(const NET_LUID&, ADDRESS_FAMILY)> ConnectedOf;
};

// The system's own answers.
Lookups SystemLookups();

// Keeps what it saw of the interfaces and filters the notifications. Not thread-safe: one task
// feeds it.
class ChangeFilter {
 public:
  ChangeFilter(std::string tunnelInterface, Lookups lookups)
      : tunnel_(std::move(tunnelInterface)), os_(std::move(lookups)) {}

  // Records an interface's state as it is now, without reporting it (the start of a watch).
  void Seed(const NET_LUID& luid, ADDRESS_FAMILY family, bool connected);

  // The row holds what the notification gives: keys only (the family, LUID, prefix or address).
  std::optional<NetworkChange> Route(const MIB_IPFORWARD_ROW2& row, MIB_NOTIFICATION_TYPE type);
  std::optional<NetworkChange> Interface(const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type);
  std::optional<NetworkChange> Address(const MIB_UNICASTIPADDRESS_ROW& row, MIB_NOTIFICATION_TYPE type);

 private:
  // The alias, remembered: once an interface is gone the system no longer knows its name.
  std::string name(const NET_LUID& luid);
  bool connected(uint64_t luid) const;

  const std::string tunnel_;
  const Lookups os_;
  std::map<uint64_t, std::string> names_;
  std::map<std::pair<uint64_t, ADDRESS_FAMILY>, bool> connected_;
};

// Whether the IPv4 routes lead into the adapter: a default route, or the two halves that cover it
// (0.0.0.0/1 and 128.0.0.0/1), on the interface whose alias is adapter.
bool RoutesIntoAdapter(const MIB_IPFORWARD_ROW2* rows, size_t count, const std::string& adapter,
                       const std::function<std::string(const NET_LUID&)>& aliasOf);

// An address as text; empty for a family other than IPv4 and IPv6.
std::string AddressText(const SOCKADDR_INET& address);

}  // namespace platform::network_win32
