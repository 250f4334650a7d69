// The health prober: the four checks of a cycle, the loop that runs a cycle every so often or at
// once after a network change, a wake-up or the user's request, and what a cycle's result means
// (the status the supervisor stores, a report, or a restart for a changed network). It decides no
// state itself: it posts what it found to the supervisor's machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/stop_signal.h"
#include "base/task_group.h"
#include "runner/cycles.h"
#include "runner/health.h"
#include "runner/run_config.h"

namespace runner {

class Supervisor;

class Prober {
 public:
  // Keeps the references: the runner owns all four, and its task group joins every task of the
  // prober before the others go.
  Prober(const RunConfig& cfg, Supervisor& supervisor, base::TaskGroup& tasks);

  // One check through the current run's report inbound.
  base::Result<void> Probe(const std::string& url);
  // One cycle of the four checks; cancel cuts it short.
  runner::Health ProbeAll(const base::StopSignal* cancel = nullptr);
  // Stores the cycle of the given run, sets Connected or Degraded and reports a new failure; a
  // cycle of a run that is no longer the current one (or has lost its core) changes nothing.
  void Apply(bool start, const runner::Health& h, uint64_t run);
  // The run's health loop, until stop closes (its core has ended).
  void Loop(const base::StopSignal& stop, uint64_t run);

  // A new run begins: what an earlier run learnt of the network is stale now. A fresh run (a
  // start by hand) also drops what was asked of the runs before it; a restart keeps it, so that
  // its first cycle answers an event that came while it prepared.
  void RunBegins(bool fresh);
  // A start found no way out: nothing but a crash is reported until a cycle finds one again.
  void NoWayOut();
  // A run's core has ended: a loop waiting for its next cycle must see it.
  void RunEnded();

  // Events of the machine, from the platform's listeners. A change of the network (routes, links,
  // addresses; the adapter's own never come) runs a health cycle once the network has been quiet
  // for networkQuiet; a wake-up runs one at once. When such a cycle finds the core's path broken
  // while the machine has a way out, the core is restarted, once per event, apart from the count
  // of crash restarts. Without a way out the status says so, nothing is restarted or reported,
  // and the checks come every healthIntervalNoNetwork until the network changes again.
  // What these requests do with the cycles is runner/cycles.h's table. While no run is up yet
  // (preparing, checking, restarting) a network change or a wake-up is kept for the run's first
  // cycle, and a start that waits for a way out tries again at once; CheckNow returns false then.
  void NetworkChanged();
  void Resumed();
  // Runs a health cycle now, or shares one that is running or already asked for, and returns once
  // it has been applied: true then, false when there is no connected run or it ended meanwhile.
  bool CheckNow();

  // Files a report with the Reporter when there is one. Without a way out every check and every
  // dial of the core fails and says nothing about the tunnel, so only a crash goes then; behind a
  // portal (found or waited on) the core's failures are the portal's doing, and nothing goes.
  void Report(const std::string& type, const std::string& detail);

  // The portal probe around the tunnel; a finding younger than maxAge is reused, so that the
  // probe never runs more often than that. Open when no probe is configured.
  PortalFinding Portal(std::chrono::milliseconds maxAge);
  // Posts PortalFound for the run when f is a portal; true then.
  bool ApplyPortal(uint64_t run, const PortalFinding& f);

 private:
  base::Result<void> checkOnce(const std::string& url, bool throughReportInbound, const base::StopSignal* cancel);
  void applyNoNetwork(uint64_t run);
  bool offline();  // no way out is known, or a change is settling and the platform says so
  bool connected() const;  // Connected or Degraded: cycles have something to check

  // The loop's wake-ups, and the cycles it has run; guarded by cycleMu. A run's end wakes the
  // loop through cycleCv too.
  uint64_t requestCycle(CycleCause cause);
  // Feeds one event to the cycles' machine; the caller holds cycleMu.
  CycleDecision decideCycle(const CycleEvent& e);
  bool waitCycle(CycleCause& cause, bool& armed, std::chrono::milliseconds wait, const base::StopSignal& stop);
  bool runWanted() const;  // a run is under way or up: events are kept for it
  void endCycle();
  void settleNetwork();

  const RunConfig& cfg;
  Supervisor& supervisor;
  base::TaskGroup& tasks;

  std::mutex applyMu;  // guards lastFailure
  Failure lastFailure = Failure::None;

  std::mutex cycleMu;
  std::condition_variable cycleCv;
  Cycles cycles;
  bool settling = false;  // a task waits for the network to settle
  std::chrono::steady_clock::time_point changedAt;
  std::chrono::steady_clock::time_point resumedAt;
  bool noNetwork = false;     // the last cycle found no way out

  std::mutex portalMu;  // guards the two below
  PortalFinding lastPortal;
  std::chrono::steady_clock::time_point portalAt{};  // when lastPortal was found; the epoch: never
  void forgetPortal();  // the network changed: the last finding was of another one
  void portalAfterEvent();  // a network change or a wake-up: the probe at once, for the run that is up
};

}  // namespace runner
