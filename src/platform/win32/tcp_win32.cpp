#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs and which must come before windows.h.
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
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

// The IP helper's table of listening TCP sockets of one address family with their owning
// processes; it is asked again while it grows between the size query and the copy.
base::Result<std::vector<char>> listenerTable(ULONG family) {
  std::vector<char> buf(16 * 1024);
  for (int i = 0; i < 8; ++i) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return base::Fail(base::ErrorKind::IO, "listeners: " + errText(static_cast<int>(rc)));
    buf.resize(size + 4096);
  }
  return base::Fail(base::ErrorKind::IO, "listeners: the table keeps growing");
}

// What the table's rows for the port say so far.
struct Owners {
  bool mine = false;     // a listener of the process asked about
  bool other = false;    // one of another process
  bool unknown = false;  // one the table names no process for
  void count(DWORD owner, int pid) {
    // Windows names the owner of every socket a program opened; process 0 (the idle process)
    // opens none, so 0 only stands in where the system could not tell (Wine leaves it so).
    if (owner == 0) {
      unknown = true;
    } else if (owner == static_cast<DWORD>(pid)) {
      mine = true;
    } else {
      other = true;
    }
  }
};

}  // namespace

base::Result<Listener> ListenerOf(int port, int pid) {
  const DWORD want = htons(static_cast<u_short>(port));
  Owners owners;
  const std::vector<char> v4 = TRY(listenerTable(AF_INET));
  const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = t4->table[i];
    // Only the port's low 16 bits count; the rest may hold anything.
    if ((row.dwLocalPort & 0xFFFF) != want) continue;
    if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != htonl(INADDR_ANY)) continue;
    owners.count(row.dwOwningPid, pid);
  }
  // A machine without IPv6 may have no table for it: its IPv4 answer stands.
  if (auto v6 = listenerTable(AF_INET6)) {
    const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    static const unsigned char kAny[16] = {};
    static const unsigned char kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    static const unsigned char kMappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = t6->table[i];
      if ((row.dwLocalPort & 0xFFFF) != want) continue;
      if (std::memcmp(row.ucLocalAddr, kAny, 16) != 0 && std::memcmp(row.ucLocalAddr, kMapped, 16) != 0 &&
          std::memcmp(row.ucLocalAddr, kMappedAny, 16) != 0) {
        continue;
      }
      owners.count(row.dwOwningPid, pid);
    }
  }
  if (owners.other) return Listener::Other;
  if (owners.unknown) return Listener::Unknown;
  return owners.mine ? Listener::Owned : Listener::None;
}

base::Result<HeldPort> HeldPort::Bind(int port) {
  startWinsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::Fail(base::ErrorKind::IO, "free port: " + errText(WSAGetLastError()));
  HeldPort held(static_cast<intptr_t>(s), 0);
  // Without it a program that asks for SO_REUSEADDR could bind the held port all the same.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  int len = sizeof addr;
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

base::Result<std::string> ExchangeDatagram(const std::string& server, int port, std::string_view payload,
                                           const std::function<bool(intptr_t socket)>& onSocket,
                                           const std::function<bool(std::string_view reply)>& accept,
                                           std::chrono::milliseconds timeout) {
  startWinsock();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string where = server + ":" + std::to_string(port);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;  // never a lookup: this is what lookups are made of
  addrinfo* ai = nullptr;
  const int rc = ::getaddrinfo(server.c_str(), std::to_string(port).c_str(), &hints, &ai);
  if (rc != 0) return base::Fail(base::ErrorKind::IO, "udp " + where + ": " + errText(rc));
  // Not inherited: a core started meanwhile must not hold the socket.
  const SOCKET s = WSASocketW(ai->ai_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    ::freeaddrinfo(ai);
    return base::Fail(base::ErrorKind::IO, "udp " + where + ": " + errText(err));
  }
  auto fail = [&](const std::string& why) {
    ::closesocket(s);
    return base::Fail(base::ErrorKind::IO, "udp " + where + ": " + why);
  };
  if (onSocket && !onSocket(static_cast<intptr_t>(s))) {
    ::freeaddrinfo(ai);
    return fail("the socket could not be prepared");
  }
  // Connected, so that only datagrams from the server's address and port come back.
  const int connected = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
  const int connectErr = WSAGetLastError();
  ::freeaddrinfo(ai);
  if (connected != 0) return fail(errText(connectErr));
  if (::send(s, payload.data(), static_cast<int>(payload.size()), 0) != static_cast<int>(payload.size())) {
    return fail(errText(WSAGetLastError()));
  }
  std::string buf(65536, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no answer");
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval tv;
    tv.tv_sec = static_cast<long>(left.count() / 1000);
    tv.tv_usec = static_cast<long>((left.count() % 1000) * 1000);
    const int ready = ::select(0, &readable, nullptr, nullptr, &tv);
    if (ready <= 0) return fail(ready == 0 ? "no answer" : errText(WSAGetLastError()));
    const int n = ::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (n < 0) return fail(errText(WSAGetLastError()));  // an ICMP "unreachable" comes back this way
    const std::string_view reply(buf.data(), static_cast<size_t>(n));
    if (accept && !accept(reply)) continue;
    ::closesocket(s);
    return std::string(reply);
  }
}

}  // namespace net
