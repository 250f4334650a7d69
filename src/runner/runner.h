// The core runner: the one object that owns the core process, its runs and its state.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include "platform/traffic_hold.h"
#include "runner/health.h"
#include "runner/machine.h"
#include "runner/route_log.h"

namespace report {
class Reporter;
}

namespace runner {

// What the runner publishes after every change the user can see: the run's status with the last
// applied health cycle and the routing mode, taken in one step under the runner's lock. The tray
// makes every text from it.
struct Snapshot {
  Status status;
  runner::Health health;
  std::string mode;
};

// Describe(status), with the failing check of a cycle: for logs and tests; never shown in the tray.
std::string Describe(const Snapshot& snap);

struct Run;

// The name of the core's TUN adapter in every configuration the runner generates.
inline constexpr const char* kAdapterName = "Halvarn";

// Why a health cycle runs.
enum class CycleCause {
  Tick,           // the loop's own pause ended
  NetworkChange,  // the network settled after a change of routes, links or addresses
  Resume,         // the machine woke from sleep
  Asked,          // the user asked ("立即检测网络")
};

// Created once per process through Create(). Its tasks use it through a plain pointer, and its
// destructor stops the run and joins them (the task group, declared last, goes first).
class Runner {
 public:
  static std::shared_ptr<Runner> Create();
  ~Runner();

  // Set by start-up before the first Start, only read afterwards.
  std::string InstallDir;
  std::string DataDir;
  std::string CoreBin;
  std::shared_ptr<report::Reporter> Reporter;  // may be empty: nothing is reported then
  // Told of every change the user can see, after the lock is released, on whichever task made the
  // change, one call at a time and in the order the changes were stored. It may read the runner
  // and make a change itself (told within the call), but must not wait for a change made by
  // another task, as a Stop of a running core does. Set by the tray before the first Start.
  std::function<void(const Snapshot&)> OnState;
  // Proxy-only runs: the core opens a local HTTP and SOCKS proxy on 127.0.0.1:MixedPort in place
  // of the TUN adapter. No adapter means no DNS changes, and the checks that an ordinary program's
  // request would make go through that proxy, the way such a program's traffic does.
  bool NoTUN = false;
  int MixedPort = 0;
  // The health checks; build values by default.
  std::string CoreCheckURL;
  std::string ForeignCheckURL;
  std::string DomesticCheckURL;
  std::string DomesticCheckURL2;
  // The system's DNS hooks, called once the core answers and at the end of every Stop; the
  // platform's by default, replaceable so tests can watch them.
  std::function<void()> onTunnelUp;
  std::function<void()> onTunnelDown;
  // Whether the machine has a way out other than the tunnel (platform::HasUsableUplink for the
  // adapter by default); tests replace it.
  std::function<bool()> hasUplink;
  // Closes the tunnel's gap during a Restart (platform::HoldTraffic by default); empty: no hold.
  // Tests that run no real adapter replace it, so they never touch the machine's routing.
  std::function<base::Result<std::unique_ptr<platform::TrafficHold>>(const std::string& adapter)> holdTraffic;

  // Timing constants with their fixed values; tests shorten them.
  int readinessAttempts = 50;
  std::chrono::milliseconds readinessTimeout{200};
  std::chrono::milliseconds readinessPause{200};
  // The readiness wait's request to the core's API, once the report inbound takes connections.
  std::chrono::milliseconds readinessRequestTimeout{1000};
  std::chrono::milliseconds checkDeadline{30000};
  std::chrono::milliseconds checkPause{2000};
  std::chrono::milliseconds reconnectDelay{3000};  // times the attempt number
  // How a pending reconnect waits out its delay: true when cancel closed first. Tests replace it
  // to see each delay and to decide when the wait ends, without waiting for the clock.
  std::function<bool(const base::StopSignal& cancel, std::chrono::milliseconds delay)> reconnectWait =
      [](const base::StopSignal& cancel, std::chrono::milliseconds delay) { return cancel.WaitFor(delay); };
  std::chrono::milliseconds settleInterval{100};
  int settleAttempts = 50;
  std::chrono::milliseconds probeTimeout{8000};
  std::chrono::milliseconds healthIntervalConnected{60000};
  std::chrono::milliseconds healthIntervalOther{10000};
  std::chrono::milliseconds healthIntervalNoNetwork{30000};  // while there is no way out at all
  std::chrono::milliseconds networkQuiet{2000};  // how long a network change must settle
  std::chrono::milliseconds resumeGrace{30000};  // after a wake-up, no routing fault is reported
  std::chrono::milliseconds routePollInterval{3000};
  std::chrono::milliseconds routeRequestTimeout{3000};
  // How long the exit watcher lets the output pump reach the end of the output, and how long
  // Stop waits for a run's tasks to end, before going on without them.
  std::chrono::milliseconds drainTimeout{2000};
  size_t ringLines = 40;

  // The routing mode ("smart", "global", or empty for smart) and the programs that bypass the
  // tunnel. The tray replaces them before each Start while other tasks read them, so they are
  // kept under the runner's lock and handed out as copies.
  void SetMode(std::string mode);
  std::string Mode() const;
  void SetBypassProcess(std::vector<std::string> names);
  std::vector<std::string> BypassProcess() const;

  runner::State State() const;
  runner::Status Status() const;
  runner::Snapshot Snapshot() const;
  // Feeds one event to the machine, decided and published like the runner's own. The effects on
  // a core are the runner's alone: an event posted here registers, ends or launches no process.
  // Tests drive the machine through it.
  Decision Post(const Event& e) { return post(e).decision; }
  // Files a report with the Reporter when there is one.
  void report(const std::string& type, const std::string& detail);

  // The profile operations over DataDir.
  base::Result<configgen::Profile> ImportProfile(std::string_view text);
  base::Result<configgen::Profile> LoadProfile();

  // Run preparation.
  std::string ConfigPath() const;
  std::string LogPath() const;
  std::string ProfilePath() const;
  // Loads the profile, picks two free loopback ports, makes fresh credentials and writes the
  // generated configuration to ConfigPath (owner-only, replaced atomically, only on success).
  base::Result<configgen::Profile> Generate();

  // The lifecycle. Start prepares a run, launches the core, waits until it answers and checks
  // connectivity; success also when a core was already registered. Starts never run side by side.
  // A start by hand cancels a pending reconnect. A start that a Stop ends on its way fails with
  // the kind Cancelled, and nothing launches after that Stop.
  base::Result<void> Start();
  // Ends the registered core (if any), cancels a pending reconnect and flushes the system's DNS;
  // returns once the run has ended and its tasks are gone, or after about five seconds. It ends
  // in Disconnected from every state: with no core to end (a reconnect waiting, a start still
  // preparing) it sets Disconnected with "disconnected" itself.
  void Stop();
  // Ends the core and starts a new one with what has been set since (a mode, a bypass list, a
  // profile), with the traffic held from before the old core ends until the new one answers, so
  // that nothing leaves around the tunnel in between. Serialised with Start; a Stop meanwhile
  // wins. Does nothing while there is no run to restart (or, with run given, when that run is no
  // longer the current one).
  base::Result<void> Restart(RestartCause cause = RestartCause::Settings, uint64_t run = 0);

  // Health probing.
  runner::Health Health() const;
  base::Result<void> Probe(const std::string& url);  // through the run's report inbound
  runner::Health probeAll(const base::StopSignal* cancel = nullptr);
  // Stores the cycle of the given run, sets Connected or Degraded and reports a new failure; a
  // cycle of a run that is no longer the current one (or has lost its core) changes nothing.
  void applyHealth(bool start, const runner::Health& h, uint64_t run);
  void healthLoop(const base::StopSignal& stop, uint64_t run);

  // Events of the machine, from the platform's listeners. A change of the network (routes, links,
  // addresses; the adapter's own never come) runs a health cycle once the network has been quiet
  // for networkQuiet; a wake-up runs one at once. When such a cycle finds the core's path broken
  // while the machine has a way out, the core is restarted, once per event, apart from the count
  // of crash restarts. Without a way out the status says so, nothing is restarted or reported,
  // and the checks come every healthIntervalNoNetwork until the network changes again.
  void NetworkChanged();
  void Resumed();
  // Runs a health cycle now, or shares one that is running or already asked for, and returns once
  // it has been applied: true then, false when there is no connected run or it ended meanwhile.
  bool CheckNow();

  // The sites of the current run, as the route log has seen them.
  std::vector<Route> Routes() const;

  // Run parameters, as Generate set them last.
  struct RunParams {
    int port = 0;
    std::string user;
    std::string pass;
    int clash = 0;
    std::string secret;
  };
  RunParams Params() const;
  int Retries() const;
  // Tasks of the runner (per-run tasks, reconnects, flush triggers) that have not finished; tests
  // wait for none instead of sleeping.
  int RunningTasks() const { return tasks.Running(); }
  bool WaitIdle(std::chrono::milliseconds deadline) const { return tasks.Wait(deadline); }

 private:
  Runner();

  base::Result<void> get(const std::string& url, bool throughReportInbound, const base::StopSignal* cancel);
  base::Result<void> checkOnce(const std::string& url, bool throughReportInbound, const base::StopSignal* cancel);
  // Carries out a Start or a RestartDue event; the caller holds startMu.
  base::Result<void> startRun(const Event& begin);
  bool coreAnswers(const RunParams& p);
  void pump(const std::shared_ptr<Run>& run);
  void watch(const std::shared_ptr<Run>& run);
  void restartTask(uint64_t token, std::shared_ptr<base::StopSignal> cancel, std::chrono::milliseconds delay);
  base::Result<void> endedOnItsOwn(const std::shared_ptr<Run>& run, const char* text);
  // Ends a run's core: asks it to end, kills it when it does not, and waits for its tasks.
  void endRun(const std::shared_ptr<Run>& run);
  // True while the run is the current one and nobody has stopped or replaced it.
  bool wanted(uint64_t run) const;

  struct Posted {
    Decision decision;
    std::shared_ptr<Run> core;  // the core the decision ends (endCore), if there is one
  };
  // Every event goes through here: Decide runs under mu against the status as it is, and the
  // result is stored in the same step; atLock (when given) runs under mu too, with the decision,
  // for what must change along with the status. Then, after mu is released: the pending restart
  // is cancelled or scheduled as decided, and OnState hears the snapshot, in the order the changes
  // were stored (under notifyMu, which a change made from inside OnState takes again). Ending a
  // core is the caller's (Posted::core), since only it knows whether to wait for the end.
  Posted post(const Event& e, const std::function<void(const Decision&)>& atLock = nullptr,
              const std::shared_ptr<Run>& eventRun = nullptr);

  std::recursive_mutex notifyMu;
  mutable std::mutex mu;  // guards everything below up to the next blank line
  runner::Status status;
  std::shared_ptr<Run> cmd;  // the current run's core while it lives
  RunParams params;
  runner::Health health;
  std::shared_ptr<RouteLog> routes;
  std::shared_ptr<base::StopSignal> pendingRestart;  // closed to cancel the pending restart's wait
  // Keeps the written configuration as it is until the start that wrote it has ended.
  std::unique_ptr<base::HeldFile> configHold;
  std::string mode;
  std::vector<std::string> bypass;

  std::mutex applyMu;  // guards lastFailure
  Failure lastFailure = Failure::None;

  std::mutex startMu;  // held for the whole of a Start
  // The core's cache, taken by the first Generate (under startMu) and kept until the runner is
  // gone, after its last core has ended.
  std::unique_ptr<base::HeldFile> cacheHold;

  // The health loop's wake-ups, and the cycles it has run; guarded by cycleMu. A run's end wakes
  // the loop through cycleCv too.
  uint64_t requestCycle(CycleCause cause);
  bool waitCycle(CycleCause& cause, std::chrono::milliseconds wait, const base::StopSignal& stop);
  void endCycle();
  void applyNoNetwork(uint64_t run);
  bool offline();  // no way out is known, or a change is settling and the platform says so
  void settleNetwork();
  std::mutex cycleMu;
  std::condition_variable cycleCv;
  bool cycleWanted = false;
  CycleCause wantedCause = CycleCause::Tick;
  bool cycleRunning = false;
  uint64_t cyclesStarted = 0;
  uint64_t cyclesDone = 0;
  uint64_t cyclesAbandoned = 0;  // cycles asked for that a run's end left unrun
  bool settling = false;  // a task waits for the network to settle
  std::chrono::steady_clock::time_point changedAt;
  std::chrono::steady_clock::time_point resumedAt;
  bool restartArmed = false;  // a change or a wake-up may restart the core once
  bool noNetwork = false;     // the last cycle found no way out
  std::mutex holdMu;  // guards hold
  std::unique_ptr<platform::TrafficHold> hold;  // during a Restart, until the new core answers
  void endHold();
  base::TaskGroup tasks;
};

}  // namespace runner
