// The runner: the one object the app holds for the core. It is a façade over three parts, each
// with one job: the run's configuration (RunConfig, fixed when the runner is made), the supervisor
// (launch, readiness, exit, restarts, stop, and the status), and the health prober (checks, the
// health loop, network changes and wake-ups). The route log is the supervisor's, one per run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "configgen/profile.h"
#include "runner/health.h"
#include "runner/machine.h"
#include "runner/prober.h"
#include "runner/route_log.h"
#include "runner/run_config.h"
#include "runner/supervisor.h"

namespace runner {

// Describe(status), with the failing check of a cycle: for logs and tests; never shown in the tray.
std::string Describe(const Snapshot& snap);

// Created once per process through Create(). Its parts and tasks use one another through plain
// references, and its destructor stops the run and joins every task (the task group, declared
// last, goes first).
class Runner {
 public:
  static std::shared_ptr<Runner> Create(RunConfig cfg);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const RunConfig& Config() const { return cfg; }

  // The tray's listener (see Supervisor::Listen); set before the first Start.
  void Listen(std::function<void(const runner::Snapshot&)> listener) { sup.Listen(std::move(listener)); }

  void SetMode(std::string mode) { sup.SetMode(std::move(mode)); }
  std::string Mode() const { return sup.Mode(); }
  void SetBypassProcess(std::vector<std::string> names) { sup.SetBypassProcess(std::move(names)); }
  std::vector<std::string> BypassProcess() const { return sup.BypassProcess(); }

  runner::State State() const { return sup.Status().state; }
  runner::Status Status() const { return sup.Status(); }
  runner::Snapshot Snapshot() const { return sup.Snapshot(); }
  runner::Health Health() const { return sup.Health(); }
  std::vector<Route> Routes() const { return sup.Routes(); }

  // The profile operations over the data folder.
  base::Result<configgen::Profile> ImportProfile(std::string_view text);
  base::Result<configgen::Profile> LoadProfile();

  base::Result<void> Start() { return sup.Start(); }
  void Stop() { sup.Stop(); }
  base::Result<void> Restart(RestartCause cause = RestartCause::Settings, uint64_t run = 0) {
    return sup.Restart(cause, run);
  }

  // The end of the user's session (see Supervisor::SessionEnding and SessionEnded).
  void SessionEnding(bool ending) { sup.SessionEnding(ending); }
  void SessionEnded() { sup.SessionEnded(); }
  base::Result<std::string> SignIn() { return sup.SignIn(); }

  void NetworkChanged() { prober.NetworkChanged(); }
  void Resumed() { prober.Resumed(); }
  bool CheckNow() { return prober.CheckNow(); }

  // The parts, for tests that drive one of them.
  Supervisor& supervisor() { return sup; }
  Prober& checks() { return prober; }

  // Tasks of the runner (per-run tasks, reconnects, flush triggers) that have not finished; tests
  // wait for none instead of sleeping.
  int RunningTasks() const { return tasks.Running(); }
  bool WaitIdle(std::chrono::milliseconds deadline) const { return tasks.Wait(deadline); }

 private:
  explicit Runner(RunConfig c);

  const RunConfig cfg;
  // Each part keeps a reference to the other: both are made before either runs a task.
  Prober prober;
  Supervisor sup;
  base::TaskGroup tasks;
};

}  // namespace runner
