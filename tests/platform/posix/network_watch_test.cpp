// The netlink listener for real: links, addresses and routes changed with ip inside network
// namespaces the test makes, the listener inside one of them.
#include "platform/network_watch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/posix/net_namespace.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using platform::NetworkChange;
using testing_support::NetNamespace;

constexpr const char* kTunnel = "Halvarn";

// A change as one line: "route up0 + 10.77.0.1", "link up0 -", "address up0 + 10.77.0.3".
std::string text(const NetworkChange& c) {
  const char* kind = c.What == NetworkChange::Kind::DefaultRoute ? "route"
                     : c.What == NetworkChange::Kind::Link       ? "link"
                     : c.What == NetworkChange::Kind::Address    ? "address"
                                                                 : "lost";
  std::string line = std::string(kind) + " " + c.Interface + " " + (c.Added ? "+" : "-");
  if (!c.Detail.empty()) line += " " + c.Detail;
  return line;
}

// What the listener has delivered, taken in order.
class Heard {
 public:
  void Add(const NetworkChange& c) {
    std::lock_guard lock(mu_);
    lines_.push_back(text(c));
  }
  // The next n changes, waiting for them with a deadline; fewer when they did not come.
  std::vector<std::string> Next(size_t n) {
    testing_support::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          return lines_.size() >= taken_ + n;
        },
        10s);
    std::lock_guard lock(mu_);
    const size_t end = std::min(lines_.size(), taken_ + n);
    std::vector<std::string> out(lines_.begin() + taken_, lines_.begin() + end);
    taken_ = end;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;
};

struct Step {
  const char* what;
  std::vector<std::vector<std::string>> ip;    // in the listener's namespace
  std::vector<std::vector<std::string>> peer;  // in the namespace at the links' other ends
  // The changes, in order. None: a marker link made after the step must be the next change, so
  // that nothing the step did was reported.
  std::vector<std::string> want;
  bool uplink;
};

// The listener's namespace has the uplinks up0 (10.77.0.2/24) and up1 (10.78.0.2/24) and a link
// named like the core's TUN adapter: veth pairs whose other ends sit in a second namespace, where
// taking an end down takes the carrier away.
TEST(NetworkWatch, ReportsEachChangeOfTheUplinksAndNoneOfTheTunnel) {
  const std::string why = testing_support::NetNamespaceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string error;
  auto client = NetNamespace::Make(error);
  ASSERT_NE(client, nullptr) << error;
  auto peer = NetNamespace::Make(error);
  ASSERT_NE(peer, nullptr) << error;
  auto link = [&](const std::string& name) {
    peer->Ip({"link", "add", name + "p", "type", "veth", "peer", "name", name, "netns", client->Name()});
    peer->Ip({"link", "set", name + "p", "up"});
    client->Ip({"link", "set", name, "up"});
  };
  for (const char* name : {"up0", "up1", kTunnel}) link(name);
  client->Ip({"addr", "add", "10.77.0.2/24", "dev", "up0"});
  client->Ip({"addr", "add", "10.78.0.2/24", "dev", "up1"});
  client->Ip({"addr", "add", "172.19.0.1/30", "dev", kTunnel});

  Heard heard;
  std::unique_ptr<platform::NetworkWatch> watch;
  client->Inside([&] {
    auto w = platform::WatchNetwork(kTunnel, [&](const NetworkChange& c) { heard.Add(c); });
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    watch = std::move(*w);
  });
  ASSERT_NE(watch, nullptr);

  const Step steps[] = {
      {"a default route appears",
       {{"route", "add", "default", "via", "10.77.0.1", "dev", "up0"}},
       {},
       {"route up0 + 10.77.0.1"},
       true},
      {"the tunnel's route, address, link and carrier go unreported",
       {{"route", "add", "default", "dev", kTunnel, "metric", "5"},
        {"addr", "add", "172.19.0.5/30", "dev", kTunnel},
        {"link", "set", kTunnel, "down"},
        {"link", "set", kTunnel, "up"},
        {"route", "add", "default", "dev", kTunnel, "metric", "5"}},
       {{"link", "set", std::string(kTunnel) + "p", "down"},
        {"link", "set", std::string(kTunnel) + "p", "up"}},
       {},
       true},
      {"an address is added",
       {{"addr", "add", "10.77.0.3/24", "dev", "up0"}},
       {},
       {"address up0 + 10.77.0.3"},
       true},
      {"an address is removed",
       {{"addr", "del", "10.77.0.3/24", "dev", "up0"}},
       {},
       {"address up0 - 10.77.0.3"},
       true},
      {"the uplink loses its carrier; its route stays but leads nowhere",
       {},
       {{"link", "set", "up0p", "down"}},
       {"link up0 -"},
       false},
      {"the carrier comes back", {}, {{"link", "set", "up0p", "up"}}, {"link up0 +"}, true},
      {"the default route moves to the other link",
       {{"route", "replace", "default", "via", "10.78.0.1", "dev", "up1"}},
       {},
       {"route up0 - 10.77.0.1", "route up1 + 10.78.0.1"},
       true},
      {"a link taken down takes its route along, which the kernel does not announce",
       {{"link", "set", "up1", "down"}},
       {},
       {"link up1 -", "route up1 - 10.78.0.1"},
       false},
      {"a default route only into the tunnel is no uplink",
       {{"link", "set", "up1", "up"}},
       {},
       {"link up1 +"},
       false},
      {"a default route of another table is neither reported nor an uplink",
       {{"route", "add", "default", "via", "10.77.0.1", "dev", "up0", "table", "100"}},
       {},
       {},
       false},
      {"an unreachable default route is reported but is no uplink",
       {{"route", "add", "unreachable", "default", "metric", "50"}},
       {},
       {"route  +"},
       false},
      {"IPv6: an address and a default route",
       {{"route", "del", "unreachable", "default", "metric", "50"},
        {"-6", "addr", "add", "2001:db8:1::2/64", "dev", "up0", "nodad"},
        {"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "up0"}},
       {},
       {"route  -", "address up0 + 2001:db8:1::2", "route up0 + 2001:db8:1::1"},
       true},
      {"the default route is removed",
       {{"-6", "route", "del", "default", "via", "2001:db8:1::1", "dev", "up0"}},
       {},
       {"route up0 - 2001:db8:1::1"},
       false},
  };
  int markers = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (const auto& args : s.ip) client->Ip(args);
    for (const auto& args : s.peer) peer->Ip(args);
    std::vector<std::string> want = s.want;
    if (want.empty()) {
      const std::string marker = "mark" + std::to_string(++markers);
      link(marker);
      want = {"link " + marker + " +"};
    }
    EXPECT_EQ(heard.Next(want.size()), want);
    bool uplink = false;
    client->Inside([&] { uplink = platform::HasUsableUplink(kTunnel); });
    EXPECT_EQ(uplink, s.uplink);
  }
  watch.reset();
}

}  // namespace

namespace {

// The adapter's routes as the core puts them in: an adapter with no route does not carry the
// traffic yet, one with a default route in a table of its own (or the two halves of one in the
// main table) does, and a route that only reaches the adapter's own subnet does not.
TEST(TunnelRoutes, AreUpOnlyOnceADefaultRouteLeadsIntoTheAdapter) {
  std::string error;
  auto ns = NetNamespace::Make(error);
  if (!ns) GTEST_SKIP() << error;
  auto up = [&] {
    base::Result<bool> got = false;
    ns->Inside([&] { got = platform::TunnelRoutesUp(kTunnel); });
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(false);
  };
  EXPECT_FALSE(up()) << "no adapter at all";
  ns->Ip({"link", "add", kTunnel, "type", "veth", "peer", "name", "peer0"});
  ns->Ip({"link", "set", "peer0", "up"});
  ns->Ip({"link", "set", kTunnel, "up"});
  ns->Ip({"addr", "add", "172.19.0.1/30", "dev", kTunnel});
  EXPECT_FALSE(up()) << "only the adapter's own subnet";
  ns->Ip({"route", "add", "default", "dev", kTunnel, "table", "2022"});
  EXPECT_TRUE(up()) << "a default route in the core's table";
  ns->Ip({"route", "del", "default", "dev", kTunnel, "table", "2022"});
  ns->Ip({"route", "add", "0.0.0.0/1", "dev", kTunnel});
  ns->Ip({"route", "add", "128.0.0.0/1", "dev", kTunnel});
  EXPECT_TRUE(up()) << "the two halves of a default route";
}

}  // namespace
