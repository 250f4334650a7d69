// The Windows network listener: its filter fed the rows the IP helper's notifications carry (Wine
// sends none), and the real listener and uplink check as far as Wine serves them.
#include "platform/win32/network_changes.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <map>

#include "platform/network_watch.h"

namespace {

using platform::NetworkChange;
using platform::network_win32::ChangeFilter;
using platform::network_win32::Lookups;

// FakeSystem gives this alias to the tunnel's LUID, and the tests pass it to the filter, the
// listener and the uplink check as the name to leave out.
constexpr const char* kTunnel = "Halvarn";

// Index and type are packed into the same 64 bits that Value reads back, and FakeSystem keys its
// maps by that Value. Two interfaces therefore need different indexes unless their types differ.
NET_LUID luid(ULONG64 index, ULONG64 type = IF_TYPE_IEEE80211) {
  NET_LUID l{};
  l.Info.NetLuidIndex = index;
  l.Info.IfType = type;
  return l;
}
const NET_LUID wifi = luid(1), ethernet = luid(2, IF_TYPE_ETHERNET_CSMACD),
               tunnel = luid(3, IF_TYPE_PROP_VIRTUAL), loopback = luid(4, IF_TYPE_SOFTWARE_LOOPBACK);

// IPv4 is tried first, so "fe80::1" fails that parse and takes the second branch. The family is
// set by whichever parse applies, since the zeroed struct starts as AF_UNSPEC. Text that is
// neither records a test failure and still returns an IPv6 address.
SOCKADDR_INET address(const char* text) {
  SOCKADDR_INET a{};
  if (inet_pton(AF_INET, text, &a.Ipv4.sin_addr) == 1) {
    a.si_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.Ipv6.sin6_addr), 1) << text;
    a.si_family = AF_INET6;
  }
  return a;
}

MIB_IPFORWARD_ROW2 route(const NET_LUID& on, UINT8 prefix, const char* nextHop) {
  MIB_IPFORWARD_ROW2 r{};
  r.InterfaceLuid = on;
  r.DestinationPrefix.PrefixLength = prefix;
  r.DestinationPrefix.Prefix = address(prefix == 0 ? "0.0.0.0" : "10.0.0.0");
  r.NextHop = address(nextHop);
  return r;
}

// Connected stays zero in the row, so a "+" expected from the filter can only come from asking the
// ConnectedOf lookup.
MIB_IPINTERFACE_ROW ipInterface(const NET_LUID& on, ADDRESS_FAMILY family) {
  MIB_IPINTERFACE_ROW r{};
  r.InterfaceLuid = on;
  r.Family = family;
  return r;
}

// Only the LUID and the address are filled in; the other fields, the duplicate-detection state
// among them, stay zero.
MIB_UNICASTIPADDRESS_ROW unicast(const NET_LUID& on, const char* text) {
  MIB_UNICASTIPADDRESS_ROW r{};
  r.InterfaceLuid = on;
  r.Address = address(text);
  return r;
}

std::string text(const std::optional<NetworkChange>& c) {
  if (!c) return "none";
  const char* kind = c->What == NetworkChange::Kind::DefaultRoute ? "route"
                     : c->What == NetworkChange::Kind::Link       ? "link"
                                                                  : "address";
  std::string line = std::string(kind) + " " + c->Interface + " " + (c->Added ? "+" : "-");
  if (!c->Detail.empty()) line += " " + c->Detail;
  return line;
}

// A system whose interfaces the test sets: aliases and connected state by LUID and family.
struct FakeSystem {
  std::map<ULONG64, std::string> aliases{{wifi.Value, "Wi-Fi"},
                                         {ethernet.Value, "Ethernet"},
                                         {tunnel.Value, kTunnel},
                                         {loopback.Value, "Loopback"}};
  // A missing key means the system does not know the interface, which is a different answer from
  // false, known but disconnected.
  std::map<std::pair<ULONG64, ADDRESS_FAMILY>, bool> connected;
  // The lambdas hold this and read the maps at call time, so a test can change the system after
  // the filter is built. The FakeSystem must outlive the filter and stay where it is, which is why
  // the tests declare it first.
  Lookups lookups() {
    return {
        .AliasOf = [this](const NET_LUID& l) { return aliases.contains(l.Value) ? aliases[l.Value] : ""; },
        .ConnectedOf = [this](const NET_LUID& l, ADDRESS_FAMILY f) -> std::optional<bool> {
          // Uses find because operator[] would insert false and turn an unknown interface into a
          // disconnected one.
          const auto it = connected.find({l.Value, f});
          if (it == connected.end()) return std::nullopt;
          return it->second;
        }};
  }
};

// The rows run in order through one filter, so whatever it remembers from one case is there for
// the next. A changed metric reads as "+", just like a new route; only the delete gives "-".
TEST(NetworkChangeFilter, DefaultRoutesOutsideTheTunnelOnly) {
  FakeSystem os;
  ChangeFilter filter(kTunnel, os.lookups());
  struct Case {
    const char* what;
    MIB_IPFORWARD_ROW2 row;
    MIB_NOTIFICATION_TYPE type;
    std::string want;
  };
  const Case cases[] = {
      {"a default route appears", route(wifi, 0, "192.168.1.1"), MibAddInstance, "route Wi-Fi + 192.168.1.1"},
      {"its metric changes", route(wifi, 0, "192.168.1.1"), MibParameterNotification,
       "route Wi-Fi + 192.168.1.1"},
      {"it goes", route(wifi, 0, "192.168.1.1"), MibDeleteInstance, "route Wi-Fi - 192.168.1.1"},
      {"IPv6", route(ethernet, 0, "fe80::1"), MibAddInstance, "route Ethernet + fe80::1"},
      {"a route to a network is no default route", route(wifi, 24, "192.168.1.1"), MibAddInstance, "none"},
      {"the tunnel's default route", route(tunnel, 0, "0.0.0.0"), MibAddInstance, "none"},
      {"loopback", route(loopback, 0, "127.0.0.1"), MibAddInstance, "none"},
      {"the first call of a registration", route(wifi, 0, "192.168.1.1"), MibInitialNotification, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(filter.Route(c.row, c.type)), c.want) << c.what;
}

// A delete may arrive when the alias can no longer be looked up, so the filter has to answer from
// the name it learned while the interface was there.
TEST(NetworkChangeFilter, AnInterfaceGoneKeepsTheNameItHad) {
  FakeSystem os;
  ChangeFilter filter(kTunnel, os.lookups());
  // Reports nothing, but lets the filter see the tunnel's alias while the system still has it.
  EXPECT_EQ(text(filter.Route(route(tunnel, 0, "0.0.0.0"), MibAddInstance)), "none");
  EXPECT_EQ(text(filter.Route(route(wifi, 0, "192.168.1.1"), MibAddInstance)), "route Wi-Fi + 192.168.1.1");
  // The adapters are removed: the system no longer knows their aliases when the routes go.
  os.aliases.clear();
  // With only the fresh lookup, the alias would be empty, would not match the tunnel's name, and
  // the tunnel's own route would be reported.
  EXPECT_EQ(text(filter.Route(route(tunnel, 0, "0.0.0.0"), MibDeleteInstance)), "none");
  EXPECT_EQ(text(filter.Route(route(wifi, 0, "192.168.1.1"), MibDeleteInstance)),
            "route Wi-Fi - 192.168.1.1");
  // LUID 9 was never seen and has no alias: the change is still reported, with an empty name,
  // hence the two spaces.
  EXPECT_EQ(text(filter.Route(route(luid(9), 0, "10.1.1.1"), MibDeleteInstance)), "route  - 10.1.1.1");
}

// The notification says only which IP interface changed; whether it is connected is asked.
TEST(NetworkChangeFilter, AnInterfaceCountsAsUpWhileOneFamilyIsConnected) {
  FakeSystem os;
  ChangeFilter filter(kTunnel, os.lookups());
  // The system's state and the seeds below must agree. The first step changes nothing and expects
  // "none", so the filter has to start out knowing that Wi-Fi is up on both families.
  os.connected = {{{wifi.Value, AF_INET}, true}, {{wifi.Value, AF_INET6}, true}};
  filter.Seed(wifi, AF_INET, true);
  filter.Seed(wifi, AF_INET6, true);
  struct Step {
    const char* what;
    std::function<void()> change;
    MIB_IPINTERFACE_ROW row;
    MIB_NOTIFICATION_TYPE type;
    std::string want;
  };
  // Each step builds on the state left by those before it. For Wi-Fi, IPv4 and IPv6 go from up/up
  // to down/up, which is no change of the link, then to down/down, which gives "-", then to
  // up/down, which gives "+". Ethernet is not seeded, so its first connected family already counts
  // as coming up.
  const Step steps[] = {
      {"a parameter that is not the connection", [] {}, ipInterface(wifi, AF_INET), MibParameterNotification,
       "none"},
      {"IPv4 disconnects, IPv6 still up",
       [&] {
         os.connected[{wifi.Value, AF_INET}] = false;
       },
       ipInterface(wifi, AF_INET), MibParameterNotification, "none"},
      {"IPv6 disconnects too",
       [&] {
         os.connected[{wifi.Value, AF_INET6}] = false;
       },
       ipInterface(wifi, AF_INET6), MibParameterNotification, "link Wi-Fi -"},
      {"it connects again",
       [&] {
         os.connected[{wifi.Value, AF_INET}] = true;
       },
       ipInterface(wifi, AF_INET), MibParameterNotification, "link Wi-Fi +"},
      {"a new adapter, connected",
       [&] {
         os.connected[{ethernet.Value, AF_INET}] = true;
       },
       ipInterface(ethernet, AF_INET), MibAddInstance, "link Ethernet +"},
      {"it is removed",
       [&] {
         // Erased rather than set to false: the lookup now answers nullopt, as for an interface
         // the system has forgotten, and the delete must still give "-".
         os.connected.erase({ethernet.Value, AF_INET});
       },
       ipInterface(ethernet, AF_INET), MibDeleteInstance, "link Ethernet -"},
      {"the tunnel's adapter comes",
       [&] {
         // The adapter really is connected here, as Ethernet was above, so its alias is what keeps
         // the result at "none".
         os.connected[{tunnel.Value, AF_INET}] = true;
       },
       ipInterface(tunnel, AF_INET), MibAddInstance, "none"},
      {"and goes",
       [&] {
         os.connected.erase({tunnel.Value, AF_INET});
       },
       ipInterface(tunnel, AF_INET), MibDeleteInstance, "none"},
  };
  for (const Step& s : steps) {
    // The change comes before the notification because the filter asks for the connected state
    // while it handles the row.
    s.change();
    EXPECT_EQ(text(filter.Interface(s.row, s.type)), s.want) << s.what;
  }
}

TEST(NetworkChangeFilter, AddressesThatCarryTraffic) {
  FakeSystem os;
  ChangeFilter filter(kTunnel, os.lookups());
  struct Case {
    const char* what;
    MIB_UNICASTIPADDRESS_ROW row;
    MIB_NOTIFICATION_TYPE type;
    std::string want;
  };
  const Case cases[] = {
      {"an address comes", unicast(wifi, "192.168.1.20"), MibAddInstance, "address Wi-Fi + 192.168.1.20"},
      {"an address goes", unicast(wifi, "192.168.1.20"), MibDeleteInstance, "address Wi-Fi - 192.168.1.20"},
      {"IPv6", unicast(ethernet, "2001:db8::5"), MibAddInstance, "address Ethernet + 2001:db8::5"},
      {"its lifetime renewed", unicast(wifi, "192.168.1.20"), MibParameterNotification, "none"},
      {"IPv4 link-local", unicast(wifi, "169.254.7.7"), MibAddInstance, "none"},
      {"IPv6 link-local", unicast(wifi, "fe80::1234"), MibAddInstance, "none"},
      {"the tunnel's address", unicast(tunnel, "172.19.0.1"), MibAddInstance, "none"},
      {"loopback", unicast(loopback, "127.0.0.1"), MibAddInstance, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(filter.Address(c.row, c.type)), c.want) << c.what;
}

// Wine 8's NotifyRouteChange2, NotifyIpInterfaceChange and NotifyUnicastIpAddressChange accept a
// registration and never call back; the listener must still start and stop cleanly there.
TEST(NetworkWatch, StartsAndStops) {
  // Each watch is destroyed at the end of its round, so the next one registers after the previous
  // has stopped.
  for (int i = 0; i < 3; ++i) {
    auto watch = platform::WatchNetwork(kTunnel, [](const NetworkChange&) {});
    ASSERT_TRUE(watch.has_value()) << watch.error().Message();
  }
}

// Against the system's own routes (under Wine, those of the Linux side): a default route makes an
// uplink unless the only ones run through the interface named as the tunnel.
TEST(HasUsableUplink, FollowsTheDefaultRoutesAndSkipsTheTunnel) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  ASSERT_EQ(GetIpForwardTable2(AF_UNSPEC, &table), static_cast<DWORD>(NO_ERROR));
  // A set, so an interface with both an IPv4 and an IPv6 default route counts once; the check for
  // a single interface below relies on that.
  std::set<std::string> through;
  const Lookups os = platform::network_win32::SystemLookups();
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    // GetIfEntry2 finds the interface by the LUID already in the row, so that has to be set before
    // the call.
    MIB_IF_ROW2 link{};
    link.InterfaceLuid = r.InterfaceLuid;
    if (r.DestinationPrefix.PrefixLength == 0 && r.InterfaceLuid.Info.IfType != IF_TYPE_SOFTWARE_LOOPBACK &&
        GetIfEntry2(&link) == NO_ERROR && link.OperStatus == IfOperStatusUp)
      through.insert(os.AliasOf(r.InterfaceLuid));
  }
  // The system allocated the table, so it is released with FreeMibTable, and before the skip below
  // can leave the test. The aliases were copied out as strings.
  FreeMibTable(table);
  if (through.empty()) GTEST_SKIP() << "the system shows no default route through an interface that is up";
  EXPECT_TRUE(platform::HasUsableUplink(kTunnel));
  // Naming one interface as the tunnel takes away every uplink only if it carries all the default
  // routes; with two, the other would still count.
  if (through.size() == 1) {
    EXPECT_FALSE(platform::HasUsableUplink(*through.begin())) << *through.begin();
  }
}

}  // namespace
