/*
 * Checks that a TCP connect succeeds against a loopback server, by address and by name, and fails
 * with an error naming the port where none listens.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"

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
  // The test only asks for this port and opens no listener on it, so the connect must fail.
  auto refused = net::ConnectWithTimeout("127.0.0.1", *port, 5s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(std::to_string(*port)), std::string::npos);
}

}  // namespace
