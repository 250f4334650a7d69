// TCP on the loopback address: picking a free port and waiting for a listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/error.h"

namespace net {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
base::Result<int> FreePort();
// count such ports, different from each other and from the ports in besides (0 there stands for
// none). Every one is held until all are found: a port let go at once may be handed out again.
base::Result<std::vector<int>> FreePorts(size_t count, std::initializer_list<int> besides = {});

// Opens and closes one TCP connection to host:port (host a literal address or a name),
// giving up after timeout; success means something accepts connections there.
base::Result<void> ConnectWithTimeout(const std::string& host, int port, std::chrono::milliseconds timeout);

// The addresses the system's resolver gives for host, as numeric texts, each once; empty when it
// gives none.
std::vector<std::string> ResolveHost(const std::string& host);

}  // namespace net
