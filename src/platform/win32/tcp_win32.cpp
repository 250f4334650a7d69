/*
 * Keeps a loopback port reserved, tests whether a host accepts TCP connections, and turns host
 * names into numeric addresses. HeldPort::Bind, ConnectWithTimeout and ResolveHost each run
 * startWinsock before their first socket call. ConnectWithTimeout resolves the host and hands its
 * addresses one by one to connectOne under a single shared deadline. A connection is closed as
 * soon as its outcome is known, so callers learn reachability and get no socket.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "net/held_port.h"
#include "net/tcp.h"

namespace net {

namespace {

// Concurrent first callers wait in call_once until startup has finished. Nothing undoes it, so
// Winsock stays up for the life of the process.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string errText(int err) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                 reinterpret_cast<char*>(&text), 0, nullptr);
  // Codes the system has no text for still give a message, such as "error 12345".
  std::string msg = text ? text : "error " + std::to_string(err);
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break, which would look wrong inside a longer
  // message: "refused.\r\n" becomes "refused".
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) {
    msg.pop_back();
  }
  return msg;
}

// One non-blocking connect to addr, waiting at most until deadline; 0 or a Winsock error.
int connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  int err = 0;
  if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      // This result stands if no time is left or select ends without a ready socket.
      err = WSAETIMEDOUT;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv;
        // 2500 ms left becomes 2 s and 500000 us.
        tv.tv_sec = static_cast<long>(left.count() / 1000);
        tv.tv_usec = static_cast<long>((left.count() % 1000) * 1000);
        // Windows reports a refused connect through the exception set, not the write set.
        const int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n > 0) {
          int soErr = 0;
          int len = sizeof soErr;
          getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
          // A socket in the exception set has failed even if SO_ERROR reads 0, so that case must
          // not be returned as success. Otherwise soErr is the answer, 0 meaning connected.
          err = FD_ISSET(s, &failed) && soErr == 0 ? WSAECONNREFUSED : soErr;
        }
      }
    }
  }
  closesocket(s);
  return err;
}

}  // namespace

base::Result<HeldPort> HeldPort::Bind(int port) {
  startWinsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::Fail(base::ErrorKind::IO, "free port: " + errText(WSAGetLastError()));
  // The holder owns the socket before bind is tried, so its destructor closes it on the error
  // return too.
  HeldPort held(static_cast<intptr_t>(s), 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  int len = sizeof addr;
  // With port 0 the system picks a free port at bind, and getsockname reads back which one.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::ErrorKind::IO, "free port: " + errText(WSAGetLastError()));
  }
  held.port_ = ntohs(addr.sin_port);
  return held;
}

HeldPort::~HeldPort() {
  if (socket_ != -1) closesocket(static_cast<SOCKET>(socket_));
}

base::Result<void> ConnectWithTimeout(const std::string& host, int port, std::chrono::milliseconds timeout) {
  startWinsock();
  // Set before the lookup, so resolving uses up part of the timeout. If the first address then
  // takes 2000 of 3000 ms, at most 1000 ms remain for the next.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return base::Fail(base::ErrorKind::IO, "connect " + where + ": " + errText(rc));
  int err = WSAECONNREFUSED;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // A failure moves on to the next address, so the error reported is that of the last one tried.
    err = connectOne(ai, deadline);
    if (err == 0) break;
  }
  freeaddrinfo(list);
  if (err != 0) return base::Fail(base::ErrorKind::IO, "connect " + where + ": " + errText(err));
  return {};
}

// Gives the addresses in the resolver's order without duplicates. An empty host and a failed
// lookup both yield an empty list.
std::vector<std::string> ResolveHost(const std::string& host) {
  startWinsock();
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<std::string> out;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace net
