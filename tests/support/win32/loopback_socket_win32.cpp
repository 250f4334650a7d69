/*
 * Gives tests TCP and UDP sockets on the IPv4 loopback address through Winsock, with each SOCKET
 * carried as a Handle. The functions that open a new socket start Winsock first and, when a later
 * step fails, close the socket and return kInvalid. The others work on a handle obtained that way
 * and so need no start of their own. The caller ends a handle with Close.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "support/loopback_socket.h"

namespace testing_support::sock {

namespace {

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

sockaddr_in loopback(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

SOCKET S(Handle h) { return static_cast<SOCKET>(h); }

}  // namespace

// port goes in and comes out: with 0 the system chooses a free port, and getsockname, which has to
// follow bind, tells which one. On failure port keeps the caller's value.
Handle ListenLoopback(int& port) {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  // Without exclusive use another socket could bind the same port and steal connections.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in a = loopback(port);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return kInvalid;
  }
  port = ntohs(a.sin_port);
  return static_cast<Handle>(s);
}

Handle ConnectLoopback(int port) {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  sockaddr_in a = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return kInvalid;
  }
  return static_cast<Handle>(s);
}

// Gives 1 when ready, 0 at the timeout and -1 on error. A hang-up or a socket error also counts as
// ready, so a Recv after 1 may still return 0 or -1. On a listener, ready means a connection is
// waiting for Accept.
int WaitReadable(Handle h, int timeoutMs) {
  WSAPOLLFD p = {};
  p.fd = S(h);
  p.events = POLLRDNORM;
  const int n = WSAPoll(&p, 1, timeoutMs);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

Handle Accept(Handle listener) {
  SOCKET s = ::accept(S(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kInvalid : static_cast<Handle>(s);
}

long Recv(Handle h, char* buf, size_t len) {
  const int n = ::recv(S(h), buf, static_cast<int>(len), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool SendAll(Handle h, std::string_view bytes) {
  size_t done = 0;
  // send may take only part of the bytes: if it takes 4 of 10, done is 4 and the next call offers
  // the remaining 6.
  while (done < bytes.size()) {
    const int n = ::send(S(h), bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
    if (n == SOCKET_ERROR) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Ends only the sending direction: the peer reads the end of the stream, while this side can still
// receive.
void ShutdownWrite(Handle h) { ::shutdown(S(h), SD_SEND); }

void Close(Handle h) {
  if (h != kInvalid) closesocket(S(h));
}

Handle BindUdpLoopback(int& port) {
  startWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return kInvalid;
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in a = loopback(port);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return kInvalid;
  }
  port = ntohs(a.sin_port);
  return static_cast<Handle>(s);
}

// A datagram longer than len gives -1, as Winsock reports the cut as an error.
long RecvFrom(Handle h, char* buf, size_t len, int& fromPort) {
  sockaddr_in from = {};
  int fromLen = sizeof from;
  const int n = ::recvfrom(S(h), buf, static_cast<int>(len), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  fromPort = ntohs(from.sin_port);
  return n == SOCKET_ERROR ? -1 : n;
}

bool SendTo(Handle h, std::string_view datagram, int toPort) {
  const sockaddr_in to = loopback(toPort);
  return ::sendto(S(h), datagram.data(), static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<int>(datagram.size());
}

}  // namespace testing_support::sock
