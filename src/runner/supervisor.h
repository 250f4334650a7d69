// The supervisor: launches the core, waits until it answers, watches it end, restarts it and
// stops it, and holds the run's status. Every change of the status is an event decided by the
// machine (runner/machine.h, whose table says what each event does in each state); the supervisor
// carries out what the machine decides: it launches and ends processes, schedules and cancels the
// pending restart, and tells the listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/stop_signal.h"
#include "base/task_group.h"
#include "configgen/profile.h"
#include "net/held_port.h"
#include "platform/traffic_hold.h"
#include "runner/health.h"
#include "runner/machine.h"
#include "runner/route_log.h"
#include "runner/run_config.h"

namespace runner {

class Prober;
struct Run;

// What the supervisor publishes after every change the user can see: the run's status with the
// last applied health cycle and the routing mode, taken in one step under its lock. The tray makes
// every text from it.
struct Snapshot {
  Status status;
  runner::Health health;
  std::string mode;
};

// The credentials of a run, as Generate made them last: the report inbound the checks go through,
// and the core's API.
struct RunParams {
  int port = 0;
  std::string user;
  std::string pass;
  int clash = 0;
  std::string secret;
};

class Supervisor {
 public:
  // Keeps the references: the runner owns all four, and its task group joins every task of the
  // supervisor before the others go.
  Supervisor(const RunConfig& cfg, Prober& prober, base::TaskGroup& tasks);

  // Told of every change the user can see, after the lock is released, on whichever task made the
  // change, one call at a time and in the order the changes were stored. It may read the runner
  // and make a change itself (told within the call), but must not wait for a change made by
  // another task, as a Stop of a running core does. Set before the first Start.
  void Listen(std::function<void(const Snapshot&)> listener);

  // The routing mode ("smart", "global", or empty for smart) and the programs that bypass the
  // tunnel, for the next run's configuration. The tray replaces them before each Start while other
  // tasks read them, so they are kept under the lock and handed out as copies.
  void SetMode(std::string mode);
  std::string Mode() const;
  void SetBypassProcess(std::vector<std::string> names);
  std::vector<std::string> BypassProcess() const;

  runner::Status Status() const;
  runner::Snapshot Snapshot() const;
  runner::Health Health() const;
  RunParams Params() const;
  // The sites of the current run, as its route log has seen them.
  std::vector<Route> Routes() const;

  // Feeds one event to the machine, decided and published like the supervisor's own. The effects
  // on a core are the supervisor's alone: an event posted here registers, ends or launches no
  // process. Tests drive the machine through it; the prober posts its findings through it.
  Decision Post(const Event& e) { return post(e).decision; }
  // A health cycle's result for the run: stored with the status when the machine applies it.
  Decision PostProbe(uint64_t run, const runner::Health& h);

  // Loads the profile, picks two free loopback ports, makes fresh credentials and writes the
  // generated configuration to the config's path (owner-only, replaced atomically, only on
  // success).
  // The ports are free again when it returns.
  base::Result<configgen::Profile> Generate() { return generate(false); }

  // Start prepares a run, launches the core, waits until it answers and checks connectivity;
  // success also when a core was already registered. Starts never run side by side. A start by
  // hand cancels a pending reconnect. A start that a Stop ends on its way fails with the kind
  // Cancelled, and nothing launches after that Stop. Without a way out it launches nothing and
  // succeeds with the run waiting for one (Degraded, no network), to start once the network
  // settles or after healthIntervalNoNetwork. Anything that escapes a start ends the run as
  // Disconnected with the error.
  base::Result<void> Start();
  // Ends the registered core (if any), cancels a pending reconnect and flushes the system's DNS;
  // returns once the run has ended and its tasks are gone, or after about five seconds. It ends in
  // Disconnected from every state.
  void Stop();
  // Ends the core and starts a new one with what has been set since (a mode, a bypass list, a
  // profile), with the traffic held from before the old core ends until the new one answers, so
  // that nothing leaves around the tunnel in between. Serialised with Start; a Stop meanwhile
  // wins. Does nothing while there is no run to restart (or, with run given, when that run is no
  // longer the current one).
  base::Result<void> Restart(RestartCause cause = RestartCause::Settings, uint64_t run = 0);
  // The user's session is ending (the system asked whether it may end it), or goes on after all
  // (the log-off was cancelled). While it ends, a core's exit is no crash: nothing is reported or
  // restarted.
  void SessionEnding(bool ending);
  // The session ends now and the process with it: the current core is ended at once (its job
  // takes whatever it started along), its exit is decided, and nothing else of a Stop runs: no
  // grace for the core and no DNS commands, which could outlast the few seconds the system
  // allows. Returns within about sessionEndWait.
  void SessionEnded();
  // The network has changed and settled: a start that waits for a way out (or behind a portal)
  // tries again now.
  void NetworkSettled();
  // The user signs in to the portal the status names: the core ends, the system's DNS is the
  // network's again, and the run waits (SigningIn, no hold) until the portal probe finds the
  // network open, then starts by itself. Returns the sign-in address to open; Cancelled when no
  // portal is shown.
  base::Result<std::string> SignIn();

 private:
  // Generate; with holdPorts the ports stay bound in portHold until the launch lets them go.
  base::Result<configgen::Profile> generate(bool holdPorts);
  // Carries out a Start or a RestartDue event; the caller holds startMu.
  base::Result<void> startRun(const Event& begin);
  // What the readiness wait finds on the run's two ports.
  enum class Answer {
    NotYet,    // nothing listens yet, or the core's API does not know the run's secret (yet)
    Ready,     // the core process itself listens on both and its API knows the secret
    Squatted,  // another program listens on one of them: the core cannot have it
  };
  // Asks the system who owns the listeners before anything is sent: the secret goes only to a
  // port the core process (pid) holds itself.
  Answer coreAnswers(const RunParams& p, int pid);
  void pump(const std::shared_ptr<Run>& run);
  void watch(const std::shared_ptr<Run>& run);
  void restartTask(uint64_t token, std::shared_ptr<base::StopSignal> cancel, std::chrono::milliseconds delay);
  // The pending restart of a run behind a portal: probes every so often, RestartDue once open.
  void portalTask(uint64_t token, std::shared_ptr<base::StopSignal> cancel, std::chrono::milliseconds every);
  base::Result<void> endedOnItsOwn(const std::shared_ptr<Run>& run, const char* text);
  // Ends a run's core: asks it to end, kills it when it does not, and waits for its tasks.
  void endRun(const std::shared_ptr<Run>& run);
  // True while the run is the current one and nobody has stopped or replaced it.
  bool wanted(uint64_t run) const;
  // startRun that ends the run with the error, should anything escape it.
  base::Result<void> guardedStart(const Event& begin);
  base::Result<void> abandon(const std::string& why);
  // A task of the run could not start or failed: the run ends as Disconnected with the reason.
  void lostTask(const std::shared_ptr<Run>& run, const std::string& why);
  // The same for the exit watcher, whose handling of the end is done here instead.
  void lostWatcher(const std::shared_ptr<Run>& run, const std::string& why);
  // Takes or ends the one traffic hold as the status now asks; called under notifyMu by post.
  void followHold();

  struct Posted {
    Decision decision;
    std::shared_ptr<Run> core;  // the core the decision ends (endCore), if there is one
  };
  // Every event goes through here: Decide runs under mu against the status as it is, and the
  // result is stored in the same step; atLock (when given) runs under mu too, with the decision,
  // for what must change along with the status. Then, after mu is released: the pending restart
  // is cancelled or scheduled as decided, and the listener hears the snapshot, in the order the
  // changes were stored (under notifyMu, which a change made from inside the listener takes
  // again). Ending a core is the caller's (Posted::core), since only it knows whether to wait.
  Posted post(const Event& e, const std::function<void(const Decision&)>& atLock = nullptr,
              const std::shared_ptr<Run>& eventRun = nullptr);

  const RunConfig& cfg;
  Prober& prober;
  base::TaskGroup& tasks;

  std::recursive_mutex notifyMu;  // guards listener; held while it is told
  std::function<void(const runner::Snapshot&)> listener;

  mutable std::mutex mu;  // guards everything below up to the next blank line
  runner::Status status;
  std::shared_ptr<Run> cmd;  // the current run's core while it lives
  RunParams params;
  runner::Health health;
  std::shared_ptr<RouteLog> routes;
  std::shared_ptr<base::StopSignal> pendingRestart;  // closed to cancel the pending restart's wait
  // Keeps the written configuration as it is until the start that wrote it has ended.
  std::unique_ptr<base::HeldFile> configHold;
  // The ports a start's generate picked, bound until the core is about to be launched, so that
  // nobody can take them in between.
  std::vector<net::HeldPort> portHold;
  // Where the start's generate put the core's configuration and cache, and whether the core runs
  // as the user who started the client (a proxy-only core of a root client started for a user).
  std::string coreFolder;
  bool coreAsUser = false;
  std::string mode;
  std::vector<std::string> bypass;

  std::mutex startMu;  // held for the whole of a Start
  // The core's cache, held from the first Generate (under startMu) until the supervisor is gone,
  // after its last core has ended; read by the exit watcher, which cannot run before it is set.
  std::unique_ptr<base::HeldFile> cacheHold;

  // The traffic hold while status.hold says so; guarded by notifyMu, which every post holds while
  // it follows the status.
  std::unique_ptr<platform::TrafficHold> hold;
  bool holdOn = false;  // the status asked for a hold when last followed
};

}  // namespace runner
