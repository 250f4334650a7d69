// The machine's own events (network changes, wake-ups) and checks on demand: when the health loop
// runs a cycle out of its turn, and what such a cycle may do besides.
#include "runner/prober.h"

#include "runner/supervisor.h"

namespace runner {

uint64_t Prober::requestCycle(CycleCause cause) {
  uint64_t target;
  {
    std::lock_guard lock(cycleMu);
    // A cycle that is running answers too: it began after whatever made this one wanted.
    if (cycleRunning) {
      target = cyclesStarted;
    } else {
      target = cyclesStarted + 1;
      cycleWanted = true;
      wantedCause = cause;
    }
  }
  cycleCv.notify_all();
  return target;
}

bool Prober::waitCycle(CycleCause& cause, std::chrono::milliseconds wait, const base::StopSignal& stop) {
  std::unique_lock lock(cycleMu);
  cycleCv.wait_for(lock, wait, [&] { return cycleWanted || stop.Closed(); });
  if (stop.Closed()) {
    if (cycleWanted) {
      cycleWanted = false;
      ++cyclesAbandoned;
      lock.unlock();
      cycleCv.notify_all();
    }
    return false;
  }
  cause = cycleWanted ? wantedCause : CycleCause::Tick;
  cycleWanted = false;
  cycleRunning = true;
  ++cyclesStarted;
  return true;
}

void Prober::endCycle() {
  {
    std::lock_guard lock(cycleMu);
    cycleRunning = false;
    ++cyclesDone;
  }
  cycleCv.notify_all();
}

void Prober::NetworkChanged() {
  if (!connected()) return;
  std::lock_guard lock(cycleMu);
  changedAt = std::chrono::steady_clock::now();
  if (settling) return;
  settling = true;
  tasks.Go([this] { settleNetwork(); });
}

// A change seldom comes alone (a link, then its address, then the route): the cycle waits until
// the network has been quiet for a while, so that it checks the network as it ends up.
void Prober::settleNetwork() {
  {
    std::unique_lock lock(cycleMu);
    while (true) {
      const auto due = changedAt + cfg.networkQuiet;
      if (std::chrono::steady_clock::now() >= due) break;
      cycleCv.wait_until(lock, due);
    }
    settling = false;
    restartArmed = true;
  }
  requestCycle(CycleCause::NetworkChange);
}

void Prober::Resumed() {
  if (!connected()) return;
  {
    std::lock_guard lock(cycleMu);
    resumedAt = std::chrono::steady_clock::now();
    restartArmed = true;
  }
  requestCycle(CycleCause::Resume);
}

bool Prober::CheckNow() {
  if (!connected()) return false;
  uint64_t abandoned;
  {
    std::lock_guard lock(cycleMu);
    abandoned = cyclesAbandoned;
  }
  const uint64_t target = requestCycle(CycleCause::Asked);
  std::unique_lock lock(cycleMu);
  // A cycle makes four checks, each within the probe limit.
  cycleCv.wait_for(lock, cfg.probeTimeout * 5, [&] { return cyclesDone >= target || cyclesAbandoned != abandoned; });
  return cyclesDone >= target;
}

}  // namespace runner
