// The world's two uplinks and the VPN server's forgetting of connections, as the tests of the
// client's self-healing use them: seen from inside the client namespace and at the server side.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "e2e/posix/world.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RunResult;

class WorldUplinks : public testing::Test {
 protected:
  static void TearDownTestSuite() {
    world.reset();
    box.reset();
  }

  void SetUp() override {
    const std::string why = e2e::WorldUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!world) {
      box = std::make_unique<testing_support::Sandbox>();
      std::string error;
      world = e2e::World::Up(*box / "world", error);
      ASSERT_NE(world, nullptr) << error;
    }
  }

  // The client address of the last request the server side's sites logged.
  static std::string lastRequestFrom() {
    std::ifstream in(world->Fact("ACCESS_LOG"));
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    return last.substr(0, last.find(' '));
  }

  static size_t loggedRequests() {
    std::ifstream in(world->Fact("ACCESS_LOG"));
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += !line.empty();
    return n;
  }

  // A domestic site, reachable without the VPN: true when it answered; the address it saw the
  // request come from in from.
  static bool reachSite(std::string& from) {
    const size_t before = loggedRequests();
    const RunResult r =
        testing_support::Run(world->InClient({e2e::FindProgram("curl"), "-s", "-o", "/dev/null", "--max-time",
                                              "2", "http://" + world->Fact("DOMESTIC1_IP") + "/"}));
    if (r.status != 0) return false;
    // The site logs a request once it has answered it.
    EXPECT_TRUE(testing_support::WaitFor([&] { return loggedRequests() > before; }, 5s));
    from = lastRequestFrom();
    return true;
  }

  static inline std::unique_ptr<testing_support::Sandbox> box;
  static inline std::unique_ptr<e2e::World> world;
};

TEST_F(WorldUplinks, TheDefaultRouteMovesBetweenTheLinksGoesAndComesBack) {
  struct Step {
    const char* what;
    std::function<RunResult()> action;
    std::string uplink;
    std::string from;  // the client's address the site sees; empty: the site is out of reach
  };
  const std::string a = world->Fact("CLIENT_IP"), b = world->Fact("CLIENT_IP_B");
  const Step steps[] = {
      {"at first uplink A", nullptr, "a", a},
      {"moved to the other one", [] { return world->UplinkSwitch(); }, "b", b},
      {"moved back by name", [] { return world->UplinkSwitch("a"); }, "a", a},
      {"both links lose their carrier", [] { return world->UplinkDown(); }, "down", ""},
      {"the carrier comes back, the route with it", [] { return world->UplinkUp(); }, "a", a},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.action) {
      const RunResult r = s.action();
      ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(world->Uplink(), s.uplink);
    std::string from;
    EXPECT_EQ(reachSite(from), !s.from.empty());
    EXPECT_EQ(from, s.from);
  }
  // A move while the links are down is refused and changes nothing.
  ASSERT_EQ(world->UplinkDown().status, 0);
  const RunResult refused = world->UplinkSwitch("b");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("uplinks are down"), std::string::npos) << refused.err;
  ASSERT_EQ(world->UplinkUp().status, 0);
  EXPECT_EQ(world->Uplink(), "a");
}

// A connection open to the VPN server is dead once the server forgot it, though the client heard
// nothing: it learns so from the reset its next packet earns. New connections work.
TEST_F(WorldUplinks, DropFlowsLeavesTheClientsConnectionsDeadWithoutTellingIt) {
  const std::string script = R"(
import socket, sys
server = (sys.argv[1], int(sys.argv[2]))
c = socket.create_connection(server, timeout=5)
print("connected", flush=True)
sys.stdin.readline()
c.setblocking(False)
try:
    c.recv(1, socket.MSG_PEEK)
    print("closed before sending", flush=True)
except BlockingIOError:
    print("still open", flush=True)
except OSError as e:
    print("reset before sending:", e, flush=True)
try:
    c.sendall(b"\x16\x03\x01\x00\x01\x00")
    c.settimeout(5)
    c.recv(1)
    print("answered", flush=True)
except ConnectionResetError:
    print("reset", flush=True)
except OSError as e:
    print("other:", e, flush=True)
socket.create_connection(server, timeout=5).close()
print("new connection works", flush=True)
)";
  auto probe = world->InClient(
      {e2e::FindProgram("python3"), "-c", script, world->Fact("SERVER_IP"), world->Fact("SERVER_PORT")});
  probe.keepInputOpen = true;
  auto client = testing_support::Start(probe);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(testing_support::WaitForOutput(*client, "connected\n")) << client->Errors();
  const RunResult dropped = world->DropFlows();
  EXPECT_EQ(dropped.status, 0) << dropped.err;
  client->Write("go\n");
  client->CloseInput();
  const RunResult end = client->Wait();
  EXPECT_EQ(end.out, "connected\nstill open\nreset\nnew connection works\n") << end.err;
}

}  // namespace
