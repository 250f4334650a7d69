// A TCP listener on 127.0.0.1 that serves every connection on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace testing_support {

class LoopbackListener {
 public:
  // Serves one connection; it owns nothing (the listener closes the socket afterwards) and
  // should return soon after stopping becomes true.
  using Serve = std::function<void(sock::Handle conn, int index, const std::atomic<bool>& stopping)>;

  // Listens on 127.0.0.1 at port, or at a port the system picks when it is 0.
  explicit LoopbackListener(Serve serve, int port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  bool Listening() const { return listener_ != sock::kInvalid; }
  int Connections() const { return accepted_.load(); }
  // Stops accepting, ends every open connection and waits for their threads. Idempotent.
  void Stop();

 private:
  void acceptLoop();

  Serve serve_;
  sock::Handle listener_ = sock::kInvalid;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testing_support
