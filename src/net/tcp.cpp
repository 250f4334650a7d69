#include "net/tcp.h"

#include "net/held_port.h"

namespace net {

base::Result<std::vector<HeldPort>> HoldFreePorts(size_t count, std::initializer_list<int> besides) {
  std::vector<HeldPort> others;
  // A port to leave out is held as well while it is free; one in use the system hands out to
  // nobody anyway.
  for (const int port : besides) {
    if (port <= 0) continue;
    if (auto h = HeldPort::Bind(port)) others.push_back(std::move(*h));
  }
  std::vector<HeldPort> held;
  while (held.size() < count) held.push_back(TRY(HeldPort::Bind(0)));
  return held;
}

base::Result<std::vector<int>> FreePorts(size_t count, std::initializer_list<int> besides) {
  const std::vector<HeldPort> held = TRY(HoldFreePorts(count, besides));
  std::vector<int> ports;
  for (const HeldPort& h : held) ports.push_back(h.Port());
  return ports;
}

base::Result<int> FreePort() { return TRY(FreePorts(1)).front(); }

}  // namespace net
