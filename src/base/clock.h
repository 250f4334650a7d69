// The monotonic clock that limits and cooldowns read, as a seam tests can replace.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace base {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
};

// The process's real monotonic clock.
class SteadyClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
};

// One shared instance of the real clock, for fields that default to it.
inline std::shared_ptr<const Clock> MonotonicClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

// A clock that moves only when told to, so tests can step over minutes without waiting.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(MonoTime start = std::chrono::steady_clock::now()) : now_(start) {}
  MonoTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  MonoTime now_;
};

}  // namespace base
