/*
 * Finds out whose listener sits on a loopback port, keeps a port bound, and does TCP connects,
 * name lookups and one-datagram UDP exchanges on plain sockets. Results come back as values:
 * system and resolver errors become text in an IO failure, except in the lookup, which returns an
 * empty list. Both calls that take a timeout turn it into one steady-clock deadline at their
 * start, and each later wait gets only what is left of it. The functions share no state, so they
 * need no order among themselves.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "net/held_port.h"
#include "net/tcp.h"

namespace net {

namespace {

std::string errText(int err) { return std::strerror(err); }

// One non-blocking connect to addr, waiting at most until deadline; 0 or an errno value.
int connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking from the start, so that connect returns EINPROGRESS at once and the waiting is
  // done in poll, where it can be bounded.
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return errno;
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // Stands unless the socket gives its own answer below: running out of time and a failed poll
      // both leave the loop with ETIMEDOUT.
      err = ETIMEDOUT;
      while (true) {
        // Worked out afresh each round, so an interrupted poll does not lengthen the wait. The
        // cast drops fractions: 0.9 ms left counts as 0 and ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // POLLOUT is reported for a failed connect as well as a finished one; SO_ERROR tells them
        // apart and puts 0 in err on success.
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
    }
  }
  ::close(fd);
  return err;
}

// The local addresses whose listeners a connection to 127.0.0.1 can reach, as /proc/net/tcp and
// tcp6 print them (each 32-bit word in the host's order, which on the machines we run on is
// little-endian): 127.0.0.1, 0.0.0.0, ::, ::ffff:127.0.0.1 and ::ffff:0.0.0.0.
bool reachesLoopback(const std::string& addr) {
  static const std::set<std::string> kAddrs = {
      "0100007F", "00000000", "00000000000000000000000000000000", "0000000000000000FFFF00000100007F",
      "0000000000000000FFFF000000000000"};
  return kAddrs.contains(addr);
}

// Adds the inodes of the listening sockets on port in one of the kernel's tables; false when the
// table cannot be read.
bool listeningInodes(const char* table, int port, std::set<unsigned long>& inodes) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The inode is the tenth field, so the nine before it are read only to get past them; a row
    // that lacks one is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;  // TCP_LISTEN
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port follows the colon in hexadecimal: 0100007F:1F90 is port 8080.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (!reachesLoopback(local.substr(0, colon))) continue;
    // A socket whose inode is 0 is on its way out and belongs to no process any more.
    if (inode != 0) inodes.insert(inode);
  }
  return true;
}

}  // namespace

// Collects the inodes of all matching listeners, then strikes off those the process has open. With
// inodes 501 and 502 listening and only 501 open in pid, 502 is left over and the answer is Other,
// even though the process owns one of them.
base::Result<Listener> ListenerOf(int port, int pid) {
  std::set<unsigned long> inodes;
  const bool v4 = listeningInodes("/proc/net/tcp", port, inodes);
  const bool v6 = listeningInodes("/proc/net/tcp6", port, inodes);
  // One readable table is enough: a kernel without IPv6 has no tcp6.
  if (!v4 && !v6) return base::Fail(base::ErrorKind::IO, "listeners: /proc/net/tcp cannot be read");
  if (inodes.empty()) return Listener::None;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return base::Fail(base::ErrorKind::IO, "listeners: " + fdDir + ": " + errText(errno));
  size_t found = 0;
  while (const dirent* e = ::readdir(dir)) {
    char target[64];
    const std::string link = fdDir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // The entries "." and ".." are no links, so readlink fails on them and they are passed over
    // here.
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    // Erasing makes a socket open under two descriptors count once.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.erase(inode) == 1) ++found;
  }
  ::closedir(dir);
  // One that is not among the process's descriptors is another program's.
  if (!inodes.empty()) return Listener::Other;
  return found > 0 ? Listener::Owned : Listener::None;
}

// Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is bound
// but never set listening, so the port is taken while nothing answers on it.
base::Result<HeldPort> HeldPort::Bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrorKind::IO, "free port: " + errText(errno));
  // Owns the descriptor before bind is tried, so the failure return below closes it too.
  HeldPort held(fd, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::ErrorKind::IO, "free port: " + errText(errno));
  }
  held.port_ = ntohs(addr.sin_port);
  return held;
}

HeldPort::~HeldPort() {
  if (socket_ != -1) ::close(static_cast<int>(socket_));
}

// Tries the addresses in the resolver's order under one deadline, which also counts the time the
// lookup took. If the first uses up all of 3000 ms, the next succeeds only if its connect finishes
// at once. The error reported is that of the last address tried.
base::Result<void> ConnectWithTimeout(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return base::Fail(base::ErrorKind::IO, "connect " + where + ": " + gai_strerror(rc));
  int err = ECONNREFUSED;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    err = connectOne(ai, deadline);
    if (err == 0) break;
  }
  ::freeaddrinfo(list);
  if (err != 0) return base::Fail(base::ErrorKind::IO, "connect " + where + ": " + errText(err));
  return {};
}

std::vector<std::string> ResolveHost(const std::string& host) {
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
    // Keeps the first of equal addresses, so the resolver's order of preference survives.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

// Sends the payload once, without repeats, and waits for a reply that accept takes; those it turns
// down are dropped and the wait goes on under the same deadline.
base::Result<std::string> ExchangeDatagram(const std::string& server, int port, std::string_view payload,
                                           const std::function<bool(intptr_t socket)>& onSocket,
                                           const std::function<bool(std::string_view reply)>& accept,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string where = server + ":" + std::to_string(port);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;  // never a lookup: this is what lookups are made of
  addrinfo* ai = nullptr;
  const int rc = ::getaddrinfo(server.c_str(), std::to_string(port).c_str(), &hints, &ai);
  if (rc != 0) return base::Fail(base::ErrorKind::IO, "udp " + where + ": " + gai_strerror(rc));
  const int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    ::freeaddrinfo(ai);
    return base::Fail(base::ErrorKind::IO, "udp " + where + ": " + errText(err));
  }
  // Closes the socket, so it may be called once and only as the way out. The reason is built
  // before the call, so close cannot change the errno it was made from.
  auto fail = [&](const std::string& why) {
    ::close(fd);
    return base::Fail(base::ErrorKind::IO, "udp " + where + ": " + why);
  };
  // Runs before connect, so that options set on the socket already apply when the kernel picks the
  // route.
  if (onSocket && !onSocket(fd)) {
    ::freeaddrinfo(ai);
    return fail("the socket could not be prepared");
  }
  // Connected, so that the kernel hands back only datagrams from the server's address and port.
  const int connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  const int connectErr = errno;
  ::freeaddrinfo(ai);
  if (connected != 0) return fail(errText(connectErr));
  if (::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(payload.size())) {
    return fail(errText(errno));
  }
  // More than a UDP length field can state (65535), so no reply is cut short.
  std::string buf(65536, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no answer");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail(ready == 0 ? "no answer" : errText(errno));
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      // poll may announce a datagram that the kernel then drops for a bad checksum; the
      // non-blocking recv gives EAGAIN instead of hanging past the deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(errText(errno));  // an ICMP "unreachable" comes back this way
    }
    // Points into buf, which the next recv overwrites: accept must not keep it. An empty datagram
    // is a reply like any other.
    const std::string_view reply(buf.data(), static_cast<size_t>(n));
    if (accept && !accept(reply)) continue;
    ::close(fd);
    return std::string(reply);
  }
}

}  // namespace net
