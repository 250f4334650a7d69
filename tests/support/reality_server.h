// A VLESS+REALITY server on the loopback address: the real core as the server and nginx as its
// TLS 1.3 handshake target, made and ended by the test (Linux only).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/sandbox.h"

namespace core_test {

class RealityServer {
 public:
  // Starts both on free loopback ports. Names in hosts resolve on the server side to their
  // addresses (the server's own DNS), so a client may ask for a site by a made-up name.
  // nullptr (with the reason in why) when this machine cannot run it.
  static std::unique_ptr<RealityServer> Start(const testing_support::Sandbox& box,
                                              const std::map<std::string, std::string>& hosts, std::string& why);
  ~RealityServer();

  // The client's link to this server.
  const std::string& Link() const { return link_; }
  int Port() const { return port_; }
  // Stops and starts only the server core (nginx stays), for outage tests.
  void StopServer();
  bool StartServer();

 private:
  RealityServer() = default;
  std::string core_, dir_, link_;
  int port_ = 0;
  std::unique_ptr<testing_support::Child> web_, server_;
};

}  // namespace core_test
