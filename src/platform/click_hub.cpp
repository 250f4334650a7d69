/*
 * Passes one click at a time to a thread blocked in Wait; clicks that nobody awaits are refused.
 */
#include "platform/tray.h"

namespace platform {

TrayItem* ClickHub::Wait() {
  std::unique_lock lock(mu_);
  if (closed_) return nullptr;
  waiting_ = true;
  // The last wait's item is still here and would end this one at once.
  clicked_ = nullptr;
  cv_.wait(lock, [this] { return clicked_ != nullptr || closed_; });
  waiting_ = false;
  return closed_ ? nullptr : clicked_;
}

bool ClickHub::Click(TrayItem* item) {
  {
    std::lock_guard lock(mu_);
    if (!waiting_ || clicked_ != nullptr || closed_ || item == nullptr) return false;
    clicked_ = item;
  }
  cv_.notify_all();
  return true;
}

void ClickHub::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace platform
