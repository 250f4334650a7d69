// Which name servers count as the uplink's: a resolv.conf's, without the local stubs (reached by
// loopback, never by the uplink) and without the tunnel's own DNS address; IPv4 first.
#include <gtest/gtest.h>

#include "platform/network_watch.h"

namespace {

TEST(NameServers, AreTheFilesServersWithoutStubsOrTheTunnel) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> servers;
  } cases[] = {
      {"a home router", "# by NetworkManager\nsearch lan\nnameserver 192.168.1.1\n", {"192.168.1.1"}},
      {"resolved's stub alone", "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", {}},
      {"the tunnel's address beside the link's",
       "nameserver 172.19.0.2\nnameserver 10.0.0.1\nnameserver ::1\nnameserver 127.0.0.1\n",
       {"10.0.0.1"}},
      {"IPv6 first in the file", "nameserver fe80::1%eth0\nnameserver 223.5.5.5\n", {"223.5.5.5", "fe80::1"}},
      {"no servers, odd lines", "nameserver\n  nameserver   8.8.4.4  # spaced\nnameservers 1.1.1.1\n", {"8.8.4.4"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::NameServersOf(c.text), c.servers) << c.name;
  }
}

}  // namespace
