// TCP on the loopback address: picking a free port and waiting for a listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/held_port.h"

namespace net {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
base::Result<int> FreePort();
// count such ports, different from each other and from the ports in besides (0 there stands for
// none). Every one is held until all are found: a port let go at once may be handed out again.
base::Result<std::vector<int>> FreePorts(size_t count, std::initializer_list<int> besides = {});
// The same, with the ports still held: nobody else can bind them until the holds are let go,
// which a caller does at the last moment before the program meant to bind them starts.
base::Result<std::vector<HeldPort>> HoldFreePorts(size_t count, std::initializer_list<int> besides = {});

// Who listens on port for connections to 127.0.0.1 (listeners on that address, on the wildcard
// address, and on their IPv6 forms).
enum class Listener {
  None,   // nobody yet
  Owned,  // the process pid alone: every such listener is one of its sockets
  Other,  // some other process has one: a connection there may reach a program that is not pid
  // Someone listens, but the system names no owner for it (Wine's table leaves the owning
  // process blank; Windows itself and Linux always name it).
  Unknown,
};
// Asks the system which process owns each listening socket (on Linux the socket's inode in
// /proc/net/tcp and tcp6 among /proc/PID/fd; on Windows the IP helper's table of listeners with
// their owning process). An error means the system would not say, which callers must take as
// "not known to be pid's".
base::Result<Listener> ListenerOf(int port, int pid);

// Opens and closes one TCP connection to host:port (host a literal address or a name),
// giving up after timeout; success means something accepts connections there.
base::Result<void> ConnectWithTimeout(const std::string& host, int port, std::chrono::milliseconds timeout);

// The addresses the system's resolver gives for host, as numeric texts, each once; empty when it
// gives none.
std::vector<std::string> ResolveHost(const std::string& host);

// Sends payload as one UDP datagram to server:port (a literal IPv4 or IPv6 address) and returns
// the first datagram back from there that accept takes, waiting at most timeout in all; others
// are dropped. onSocket, when set, is handed the socket first (to bind it to an interface);
// false fails the exchange.
base::Result<std::string> ExchangeDatagram(const std::string& server, int port, std::string_view payload,
                                           const std::function<bool(intptr_t socket)>& onSocket,
                                           const std::function<bool(std::string_view reply)>& accept,
                                           std::chrono::milliseconds timeout);

}  // namespace net
