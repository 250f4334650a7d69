// The traffic hold for real: routing rules inside a network namespace the test makes, with an
// uplink that has a default route, so that "unreachable" can only come from the hold.
#include "platform/traffic_hold.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "support/posix/net_namespace.h"

namespace {

using testing_support::NetNamespace;

// Where the test keeps the hold that nobody ends (still reachable, so no leak checker minds).
platform::TrafficHold* abandoned = nullptr;

// The errno of a UDP connect to the address (0 when the route allowed it); a UDP connect looks
// the route up and sends nothing.
int routeError(const char* address) {
  const bool six = std::string(address).find(':') != std::string::npos;
  const int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  int err = 0;
  if (six) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(53);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) err = errno;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

// The rules of both families, as ip prints them.
std::string rules(const NetNamespace& ns) { return ns.Ip({"rule"}).out + ns.Ip({"-6", "rule"}).out; }

// Held: everything off the machine is unreachable, the machine itself is not, and lookups for the
// adapter pass; ended, the namespace's rules are as before. A hold whose owner was killed is
// ended by the start-up clean-up, which leaves a look-alike rule of somebody else's alone.
TEST(TrafficHold, MakesEverythingButTheMachineUnreachableUntilItEnds) {
  const std::string why = testing_support::NetNamespaceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto ns = NetNamespace::Make(error);
  ASSERT_NE(ns, nullptr) << error;
  auto peer = NetNamespace::Make(error);
  ASSERT_NE(peer, nullptr) << error;
  peer->Ip({"link", "add", "up0p", "type", "veth", "peer", "name", "up0", "netns", ns->Name()});
  peer->Ip({"link", "set", "up0p", "up"});
  ns->Ip({"link", "set", "up0", "up"});
  ns->Ip({"addr", "add", "10.77.0.2/24", "dev", "up0"});
  ns->Ip({"-6", "addr", "add", "fd77::2/64", "dev", "up0", "nodad"});
  ns->Ip({"route", "add", "default", "via", "10.77.0.1"});
  ns->Ip({"-6", "route", "add", "default", "via", "fd77::1"});
  const std::string before = rules(*ns);

  ns->Inside([&] {
    EXPECT_EQ(routeError("203.0.113.20"), 0);
    EXPECT_EQ(routeError("2001:db8:f::20"), 0);
    {
      auto hold = platform::HoldTraffic("Halvarn");
      ASSERT_TRUE(hold.has_value()) << hold.error().Message();
      EXPECT_EQ(routeError("203.0.113.20"), ENETUNREACH);
      EXPECT_EQ(routeError("2001:db8:f::20"), ENETUNREACH);
      EXPECT_EQ(routeError("127.0.0.1"), 0);
      EXPECT_EQ(routeError("10.77.0.2"), 0);  // the machine's own address
    }
    EXPECT_EQ(routeError("203.0.113.20"), 0);
    EXPECT_EQ(routeError("2001:db8:f::20"), 0);
  });
  EXPECT_EQ(rules(*ns), before);

  ns->Ip({"rule", "add", "pref", "8999", "unreachable"});  // not ours: no mark
  const std::string withOthers = rules(*ns);
  ns->Inside([&] {
    auto hold = platform::HoldTraffic("Halvarn");
    ASSERT_TRUE(hold.has_value()) << hold.error().Message();
    abandoned = hold->release();  // never ended, as when the client is killed while holding
  });
  const std::string held = rules(*ns);
  EXPECT_NE(held.find("8999:\tfrom all unreachable proto 249"), std::string::npos) << held;
  EXPECT_NE(held.find("8998:\tfrom all oif Halvarn"), std::string::npos) << held;
  ns->Inside([] { platform::EndStaleTrafficHolds(); });
  EXPECT_EQ(rules(*ns), withOthers);
}

}  // namespace
