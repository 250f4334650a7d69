// Minimal blocking TCP sockets on the loopback address for the test peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support::sock {

using Handle = intptr_t;
inline constexpr Handle kInvalid = -1;

// Listens on 127.0.0.1 at port, or at a port the system picks when it is 0 (then sets it).
// kInvalid on failure.
Handle ListenLoopback(int& port);
// A blocking connection to 127.0.0.1:port; kInvalid when refused.
Handle ConnectLoopback(int port);
// Waits until the socket has data, a connection or an end to read: 1 ready, 0 timed out,
// -1 error.
int WaitReadable(Handle h, int timeoutMs);
Handle Accept(Handle listener);
// Bytes read (> 0), 0 at the end of the stream, < 0 on error.
long Recv(Handle h, char* buf, size_t len);
bool SendAll(Handle h, std::string_view bytes);
void ShutdownWrite(Handle h);
void Close(Handle h);

// A UDP socket on 127.0.0.1 at port, or at one the system picks when it is 0 (then sets it).
Handle BindUdpLoopback(int& port);
// One datagram into buf (its length, < 0 on error), with the port of the loopback sender.
long RecvFrom(Handle h, char* buf, size_t len, int& fromPort);
bool SendTo(Handle h, std::string_view datagram, int toPort);

}  // namespace testing_support::sock
