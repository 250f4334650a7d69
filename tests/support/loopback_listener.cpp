/*
 * One thread accepts connections and starts a worker for each, which runs the serve callback and
 * then closes the socket. All of them watch stopping_, and Stop waits for them, so the callback
 * must return once the flag is set.
 */
#include "support/loopback_listener.h"

#include <gtest/gtest.h>

#include "support/http_wire.h"

namespace testing_support {

LoopbackListener::LoopbackListener(Serve serve, int port) : serve_(std::move(serve)), port_(port) {
  listener_ = sock::ListenLoopback(port_);
  EXPECT_NE(listener_, sock::kInvalid) << "cannot listen on 127.0.0.1";
  if (listener_ != sock::kInvalid) acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackListener::~LoopbackListener() { Stop(); }

void LoopbackListener::acceptLoop() {
  while (WaitReadableUnlessStopping(listener_, stopping_) == 1) {
    const sock::Handle conn = sock::Accept(listener_);
    if (conn == sock::kInvalid) continue;
    const int index = ++accepted_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, conn, index] {
      serve_(conn, index, stopping_);
      sock::Close(conn);
    });
  }
}

void LoopbackListener::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  // With the acceptor ended first, nobody uses the listening socket or adds workers any more.
  if (acceptor_.joinable()) acceptor_.join();
  sock::Close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

}  // namespace testing_support
