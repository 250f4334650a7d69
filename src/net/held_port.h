// A TCP socket bound to a port of 127.0.0.1 and kept bound while it lives: the system hands that
// port to nobody else meanwhile, which is what picking several free ports at once needs.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace net {

class HeldPort {
 public:
  // Port 0 binds any free port.
  static base::Result<HeldPort> Bind(int port);
  ~HeldPort();
  HeldPort(HeldPort&& other) noexcept : socket_(other.socket_), port_(other.port_) { other.socket_ = -1; }
  HeldPort& operator=(HeldPort&&) = delete;
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int Port() const { return port_; }

 private:
  HeldPort(intptr_t socket, int port) : socket_(socket), port_(port) {}
  intptr_t socket_;  // the platform's socket; -1 once moved from
  int port_;
};

}  // namespace net
