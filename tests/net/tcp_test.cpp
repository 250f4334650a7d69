/*
 * Exercises the net helpers on real loopback sockets: connecting with a timeout, picking free
 * ports, telling whose a listener is, and holding ports bound. An in-process HTTP server supplies
 * the live listener, and a number from FreePort stands for a port where nobody listens. Results
 * test false on failure and then carry an error whose message the assertions print.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>

#include "support/fake_core_os.h"
#include "support/loopback_http_server.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

TEST(Tcp, ConnectSucceedsOnlyWhereSomethingListens) {
  testing_support::LoopbackHttpServer server;
  EXPECT_TRUE(net::ConnectWithTimeout("127.0.0.1", server.Port(), 5s));
  EXPECT_TRUE(net::ConnectWithTimeout("localhost", server.Port(), 5s));

  auto port = net::FreePort();
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_GT(*port, 0);
  EXPECT_LT(*port, 65536);
  // FreePort leaves the port unbound, so this attempt must fail, and its message has to name the
  // port tried.
  auto refused = net::ConnectWithTimeout("127.0.0.1", *port, 5s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(std::to_string(*port)), std::string::npos);
}

}  // namespace

namespace {

// Whose listener a port has, as the system tells it: only the process that listens itself is its
// owner, and a listener of any other process is another program's.
TEST(Tcp, ListenerOfTellsWhoseTheListenerIs) {
  testing_support::LoopbackHttpServer server;
  auto free = net::FreePort();
  ASSERT_TRUE(free) << free.error().Message();
  testing_support::RunSpec command;
  command.argv = {testing_support::BinPath("fake_core"), "sleep"};
  command.withoutConsole = true;
  auto other = testing_support::Start(command);
  ASSERT_NE(other, nullptr);
  const int self = fake_core_os::Pid();
  // Asking about our own listener first shows whether the system can attribute listeners at all.
  // The skip returns from the test at once, so the child is killed and waited for before it.
  if (auto own = net::ListenerOf(server.Port(), self); own && *own == net::Listener::Unknown) {
    other->Kill();
    (void)other->Wait();
    GTEST_SKIP() << "this system names no owners of listeners (Wine)";
  }
  // The server's port gives Owned for this process's pid but Other for the child's; without a
  // listener the answer is None for either pid.
  struct Case {
    const char* what;
    int port;
    int pid;
    net::Listener want;
  } cases[] = {
      {"our own listener", server.Port(), self, net::Listener::Owned},
      {"nobody listens", *free, self, net::Listener::None},
      {"asked for another process", server.Port(), other->Pid(), net::Listener::Other},
      {"nobody listens, another process", *free, other->Pid(), net::Listener::None},
  };
  for (const Case& c : cases) {
    auto got = net::ListenerOf(c.port, c.pid);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
  other->Kill();
  (void)other->Wait();
}

// The ports stay bound while held: nobody else gets them until the holds go.
TEST(Tcp, HeldPortsCannotBeTakenUntilLetGo) {
  auto held = net::HoldFreePorts(2);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_EQ(held->size(), 2u);
  // The numbers are copied out because clear() destroys the holds.
  std::vector<int> ports;
  for (const net::HeldPort& h : *held) {
    ports.push_back(h.Port());
    EXPECT_FALSE(net::HeldPort::Bind(h.Port())) << h.Port();
  }
  EXPECT_NE(ports[0], ports[1]);
  held->clear();
  for (const int port : ports) EXPECT_TRUE(net::HeldPort::Bind(port)) << port;
}

}  // namespace
