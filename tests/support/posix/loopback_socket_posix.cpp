#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/loopback_socket.h"

namespace testing_support::sock {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

Handle ListenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  // A fixed port may still have old connections in TIME_WAIT from an earlier listener; without
  // SO_REUSEADDR bind would then fail.
  if (port != 0) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  // getsockname overwrites a with the address really bound, which is how a request for port 0
  // learns the port the system picked.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kInvalid;
  }
  port = ntohs(a.sin_port);
  return fd;
}

Handle ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  sockaddr_in a = loopback(port);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return kInvalid;
  }
  return fd;
}

int WaitReadable(Handle h, int timeoutMs) {
  pollfd p = {static_cast<int>(h), POLLIN, 0};
  const int n = ::poll(&p, 1, timeoutMs);
  // A wait cut short by a signal counts as a timeout, so 0 can come before timeoutMs has passed.
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}

Handle Accept(Handle listener) {
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kInvalid : fd;
}

long Recv(Handle h, char* buf, size_t len) {
  while (true) {
    const ssize_t n = ::recv(static_cast<int>(h), buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool SendAll(Handle h, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
    // connection closed by the peer into a false result instead of a SIGPIPE that ends the
    // process.
    const ssize_t n = ::send(static_cast<int>(h), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void ShutdownWrite(Handle h) { ::shutdown(static_cast<int>(h), SHUT_WR); }

void Close(Handle h) {
  if (h != kInvalid) ::close(static_cast<int>(h));
}

Handle BindUdpLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kInvalid;
  }
  port = ntohs(a.sin_port);
  return fd;
}

long RecvFrom(Handle h, char* buf, size_t len, int& fromPort) {
  sockaddr_in from = {};
  socklen_t fromLen = sizeof from;
  const ssize_t n = ::recvfrom(static_cast<int>(h), buf, len, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  fromPort = ntohs(from.sin_port);
  return static_cast<long>(n);
}

bool SendTo(Handle h, std::string_view datagram, int toPort) {
  const sockaddr_in to = loopback(toPort);
  return ::sendto(static_cast<int>(h), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

}  // namespace testing_support::sock
