// The machine's own events (network changes, wake-ups) and checks on demand: when the health loop
// runs a cycle out of its turn, and what such a cycle may do besides.
#include "runner/prober.h"

#include "runner/supervisor.h"

namespace runner {

uint64_t Prober::requestCycle(CycleCause cause, bool arm) {
  uint64_t target;
  {
    std::lock_guard lock(cycleMu);
    // A check asked for while a cycle runs shares it: that cycle is as fresh as the question.
    if (cycleRunning && cause == CycleCause::Asked) return cyclesStarted;
    // A cycle that is running began before a change of the network or a wake-up and was not
    // armed for it: the event gets the next cycle, which runs as soon as that one ends. Requests
    // not yet run merge into one.
    target = cyclesStarted + 1;
    wantedCause = cycleWanted && cause == CycleCause::Asked ? wantedCause : cause;
    wantedArm = (cycleWanted && wantedArm) || arm;
    cycleWanted = true;
  }
  cycleCv.notify_all();
  return target;
}

bool Prober::waitCycle(CycleCause& cause, bool& armed, std::chrono::milliseconds wait,
                       const base::StopSignal& stop) {
  std::unique_lock lock(cycleMu);
  cycleCv.wait_for(lock, wait, [&] { return cycleWanted || stop.Closed(); });
  if (stop.Closed()) {
    // A request stays for the next run's first cycle; whoever waits for it hears that this run
    // will not answer.
    if (cycleWanted) {
      ++cyclesAbandoned;
      lock.unlock();
      cycleCv.notify_all();
    }
    return false;
  }
  cause = cycleWanted ? wantedCause : CycleCause::Tick;
  armed = cycleWanted && wantedArm;
  cycleWanted = false;
  wantedArm = false;
  cycleRunning = true;
  ++cyclesStarted;
  return true;
}

bool Prober::runWanted() const {
  const runner::Status s = supervisor.Status();
  return s.state != runner::State::Disconnected && !s.stopping;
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
  if (!runWanted()) return;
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
  }
  requestCycle(CycleCause::NetworkChange, true);
  // A start that waits for a way out looks again now rather than at its next turn.
  supervisor.NetworkSettled();
}

void Prober::Resumed() {
  if (!runWanted()) return;
  {
    std::lock_guard lock(cycleMu);
    resumedAt = std::chrono::steady_clock::now();
  }
  requestCycle(CycleCause::Resume, true);
  supervisor.NetworkSettled();
}

bool Prober::CheckNow() {
  if (!connected()) return false;
  uint64_t abandoned;
  {
    std::lock_guard lock(cycleMu);
    abandoned = cyclesAbandoned;
  }
  const uint64_t target = requestCycle(CycleCause::Asked, false);
  std::unique_lock lock(cycleMu);
  // A cycle makes four checks, each within the probe limit.
  cycleCv.wait_for(lock, cfg.probeTimeout * 5, [&] { return cyclesDone >= target || cyclesAbandoned != abandoned; });
  return cyclesDone >= target;
}

}  // namespace runner
