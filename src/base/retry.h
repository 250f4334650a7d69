// Trying again, a few times over a short bound, what another program blocks for a moment.
#pragma once

#include <chrono>
#include <thread>

namespace base {

// How often and how far apart: the defaults of each caller are named where it calls.
struct BriefRetry {
  int attempts = 10;
  std::chrono::milliseconds pause{20};
};

// Calls tryOnce until it returns true or the attempts run out, pausing between attempts (never
// after the last); gives its last result. tryOnce keeps the failure it wants to report (the
// system's error code, say), since the pause may overwrite what the system keeps.
template <typename F>
bool RetryBriefly(F&& tryOnce, BriefRetry retry = {}) {
  for (int attempt = 1;; ++attempt) {
    if (tryOnce()) return true;
    if (attempt >= retry.attempts) return false;
    std::this_thread::sleep_for(retry.pause);
  }
}

}  // namespace base
