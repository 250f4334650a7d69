// The tray kit's relay of power events: one handler, replaced safely while events arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/tray.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using platform::PowerEvent;
using platform::PowerRelay;

TEST(PowerRelay, DeliversToTheHandlerSetAndToNoneOnceRemoved) {
  PowerRelay relay;
  EXPECT_FALSE(relay.Deliver(PowerEvent::Resumed));
  std::vector<PowerEvent> got;
  relay.Set([&](PowerEvent e) { got.push_back(e); });
  EXPECT_TRUE(relay.Deliver(PowerEvent::Suspending));
  EXPECT_TRUE(relay.Deliver(PowerEvent::Resumed));
  relay.Set(nullptr);
  EXPECT_FALSE(relay.Deliver(PowerEvent::Resumed));
  EXPECT_EQ(got, (std::vector{PowerEvent::Suspending, PowerEvent::Resumed}));
}

TEST(PowerRelay, AThrowingHandlerDoesNotReachTheKitsThread) {
  PowerRelay relay;
  relay.Set([](PowerEvent) { throw std::runtime_error("handler failed"); });
  EXPECT_TRUE(relay.Deliver(PowerEvent::Resumed));
}

// Whoever removes a handler may free what it uses as soon as Set returns.
TEST(PowerRelay, RemovingTheHandlerWaitsForADeliveryUnderWay) {
  PowerRelay relay;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<bool> handlerDone{false};
  relay.Set([&](PowerEvent) {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    handlerDone = true;
  });
  std::thread kit([&] { relay.Deliver(PowerEvent::Resumed); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  std::atomic<bool> removed{false};
  bool doneWhenRemoved = false;
  std::thread remover([&] {
    relay.Set(nullptr);
    doneWhenRemoved = handlerDone;
    removed = true;
  });
  // A Set that does not wait returns while the handler is still held.
  EXPECT_FALSE(testing_support::WaitFor([&] { return removed.load(); }, 300ms));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  kit.join();
  remover.join();
  EXPECT_TRUE(doneWhenRemoved);
}

}  // namespace
