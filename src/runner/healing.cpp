// The machine's own events (network changes, wake-ups) and checks on demand: when the health loop
// runs a cycle out of its turn, and what such a cycle may do besides.
#include "runner/prober.h"

#include "runner/supervisor.h"

namespace runner {

CycleDecision Prober::decideCycle(const CycleEvent& e) {
  const CycleDecision d = DecideCycle(cycles, e);
  cycles = d.next;
  return d;
}

uint64_t Prober::requestCycle(CycleCause cause) {
  CycleDecision d;
  {
    std::lock_guard lock(cycleMu);
    d = decideCycle({.kind = CycleEventKind::Ask, .cause = cause});
  }
  if (d.wake) cycleCv.notify_all();
  return d.target;
}

bool Prober::waitCycle(CycleCause& cause, bool& armed, std::chrono::milliseconds wait,
                       const base::StopSignal& stop) {
  std::unique_lock lock(cycleMu);
  cycleCv.wait_for(lock, wait, [&] { return cycles.wanted || stop.Closed(); });
  if (stop.Closed()) {
    const CycleDecision d = decideCycle({.kind = CycleEventKind::RunEnded});
    lock.unlock();
    if (d.wake) cycleCv.notify_all();
    return false;
  }
  const CycleDecision d = decideCycle({.kind = CycleEventKind::Begin});
  cause = d.cause;
  armed = d.armed;
  return true;
}

bool Prober::runWanted() const {
  const runner::Status s = supervisor.Status();
  return s.state != runner::State::Disconnected && !s.stopping;
}

void Prober::endCycle() {
  {
    std::lock_guard lock(cycleMu);
    (void)decideCycle({.kind = CycleEventKind::End});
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
  forgetPortal();
  requestCycle(CycleCause::NetworkChange);
  // A start that waits for a way out looks again now rather than at its next turn.
  supervisor.NetworkSettled();
  portalAfterEvent();
}

// The portal probe answers in a moment, where a cycle under way may still be waiting out its
// checks' time limits on the new network: an event asks it at once, beside the cycle it asks for.
void Prober::portalAfterEvent() {
  const runner::Status s = supervisor.Status();
  if (!s.core || (s.phase != Phase::Up && s.phase != Phase::Checking) || s.stopping) return;
  (void)ApplyPortal(s.run, Portal(cfg.portalMinInterval));
}

void Prober::Resumed() {
  if (!runWanted()) return;
  {
    std::lock_guard lock(cycleMu);
    resumedAt = std::chrono::steady_clock::now();
  }
  forgetPortal();
  requestCycle(CycleCause::Resume);
  supervisor.NetworkSettled();
  // Off the caller's thread: the platform's listener only hands the wake-up on.
  tasks.Go([this] { portalAfterEvent(); });
}

bool Prober::CheckNow() {
  if (!connected()) return false;
  uint64_t abandoned;
  {
    std::lock_guard lock(cycleMu);
    abandoned = cycles.abandoned;
  }
  const uint64_t target = requestCycle(CycleCause::Asked);
  std::unique_lock lock(cycleMu);
  // A cycle makes four checks, each within the probe limit.
  cycleCv.wait_for(lock, cfg.probeTimeout * 5,
                   [&] { return cycles.done >= target || cycles.abandoned != abandoned; });
  return cycles.done >= target;
}

}  // namespace runner
