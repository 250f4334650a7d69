/*
 * Probes loopback TCP ports through Winsock, which is started on first use. Each socket is closed
 * before its function returns, and failures come back as 0 or false.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/core_harness.h"

namespace core_test {

namespace {

// The static runs WSAStartup once per process, even when first calls race, and keeps the result,
// so a failed start is not retried.
bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// The configured core is the Linux binary; a Windows test process cannot start it.
bool CoreAvailable() { return false; }

int FreeLoopbackPort() {
  if (!startWinsock()) return 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in addr = loopback(0);
  int len = sizeof addr;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  closesocket(s);
  return port;
}

bool TryConnect(int port, std::chrono::milliseconds timeout) {
  if (!startWinsock()) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  const sockaddr_in addr = loopback(port);
  bool ok = connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
    // Winsock reports a failed connect in the except set, not the write set; watching both lets a
    // refusal end the wait before the timeout runs out.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // Whole seconds, then the remainder in microseconds: 1500 ms gives 1 and 500000.
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000};
    ok = select(0, nullptr, &writable, &failed, &tv) == 1 && FD_ISSET(s, &writable);
  }
  closesocket(s);
  return ok;
}

}  // namespace core_test
