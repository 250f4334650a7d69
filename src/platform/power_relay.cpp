#include "platform/tray.h"

namespace platform {

void PowerRelay::Set(std::function<void(PowerEvent)> handler) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return delivering_ == 0; });
  handler_ = std::move(handler);
}

bool PowerRelay::Deliver(PowerEvent event) {
  std::function<void(PowerEvent)> handler;
  {
    std::lock_guard lock(mu_);
    if (!handler_) return false;
    handler = handler_;
    ++delivering_;
  }
  try {
    handler(event);
  } catch (...) {
    // A handler's failure must not end the kit's message loop.
  }
  {
    std::lock_guard lock(mu_);
    --delivering_;
  }
  idle_.notify_all();
  return true;
}

}  // namespace platform
