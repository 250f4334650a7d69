// The portal probe's way out on Windows: the best default route that is not the adapter's names
// the interface, and IP_UNICAST_IF binds a socket to it before it connects. The probe's address is
// IPv4, so its sockets are; IPV6_UNICAST_IF, which Windows documents alike, Wine 8 refuses
// (WSAEINVAL), so it is left out here.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/network_watch.h"

namespace {

struct Winsock {
  Winsock() { WSAStartup(MAKEWORD(2, 2), &data); }
  ~Winsock() { WSACleanup(); }
  WSADATA data{};
};

TEST(Uplink, TheDefaultRoutesInterfaceIsNamedAndTheAdapterNever) {
  auto uplink = platform::PhysicalUplink("Halvarn");
  if (!uplink) GTEST_SKIP() << "no default route here: " << uplink.error().Message();
  EXPECT_FALSE(uplink->Name.empty());
  EXPECT_NE(uplink->Index, 0u);
  // Named as the tunnel's adapter, that interface is passed over for another or for none.
  auto other = platform::PhysicalUplink(uplink->Name);
  if (other) EXPECT_NE(other->Name, uplink->Name);
}

TEST(Uplink, ASocketIsBoundAndAClosedOneIsAnError) {
  Winsock ws;
  auto uplink = platform::PhysicalUplink("Halvarn");
  if (!uplink) GTEST_SKIP() << "no default route here: " << uplink.error().Message();
  for (const int family : {AF_INET}) {
    SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    auto bound = platform::BindToUplink(static_cast<intptr_t>(s), *uplink);
    EXPECT_TRUE(bound) << family << ": " << bound.error().Message();
    // What the stack was told: the index, in network byte order for IPv4.
    DWORD index = 0;
    int len = sizeof index;
    const int level = family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
    const int name = family == AF_INET ? IP_UNICAST_IF : IPV6_UNICAST_IF;
    if (getsockopt(s, level, name, reinterpret_cast<char*>(&index), &len) == 0) {
      EXPECT_EQ(family == AF_INET ? ntohl(index) : index, uplink->Index) << family;
    }
    closesocket(s);
    EXPECT_FALSE(platform::BindToUplink(static_cast<intptr_t>(s), *uplink)) << "a closed socket was bound";
  }
}

// The uplink adapter's own DNS servers, as the IP helper lists them (under Wine: the host's),
// numeric and never a loopback address.
TEST(Uplink, ResolversAreTheAdaptersOwnNumericAddresses) {
  auto uplink = platform::PhysicalUplink("Halvarn");
  if (!uplink) GTEST_SKIP() << "no default route here: " << uplink.error().Message();
  for (const std::string& server : platform::UplinkResolvers(*uplink)) {
    SCOPED_TRACE(server);
    EXPECT_EQ(server.find_first_not_of("0123456789abcdef.:"), std::string::npos);
    EXPECT_FALSE(server.starts_with("127.") || server == "::1");
  }
  EXPECT_TRUE(platform::UplinkResolvers(platform::Uplink{"none", 0xfffffff0u}).empty()) << "an interface that is not there";
}

}  // namespace
