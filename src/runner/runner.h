// The core runner: the one object that owns the core process, its runs and its state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"
#include "base/task_group.h"
#include "configgen/profile.h"
#include "platform/traffic_hold.h"
#include "runner/health.h"
#include "runner/route_log.h"

namespace report {
class Reporter;
}

namespace runner {

enum class State : int {
  Disconnected = 0,  // no core process; the initial state
  Connecting = 1,    // a core is being prepared, launched or checked, or a reconnect is pending
  Connected = 2,     // the last applied probe found the core and the foreign path working
  Degraded = 3,      // the core runs, but the last applied probe found a failing path
};

// The status line of the tray: a mark, a space and a short Chinese text.
std::string StatusLine(State state, const std::string& detail, const Health& health, const std::string& mode);
// The probe head: the header line with the given local time and, once a cycle has been applied,
// the probe line; without a final line break.
std::string ProbeHead(const Health& health, std::chrono::system_clock::time_point now);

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

// Created once per process through Create(); every task it starts holds a shared_ptr to it.
class Runner : public std::enable_shared_from_this<Runner> {
 public:
  static std::shared_ptr<Runner> Create();
  ~Runner();

  // Set by start-up before the first Start, only read afterwards.
  std::string InstallDir;
  std::string DataDir;
  std::string CoreBin;
  std::shared_ptr<report::Reporter> Reporter;  // may be empty: nothing is reported then
  // Told of every state change with its detail, after the lock is released, on whichever task
  // made the change, one call at a time and in the order the changes were stored. It may read the
  // runner and make a change itself (told within the call), but must not wait for a change made
  // by another task, as a Stop of a running core does. Set by the tray before the first Start.
  std::function<void(State, const std::string&)> OnState;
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
  void setState(runner::State state, const std::string& detail);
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
  // Stop, then Start with what has been set since (a mode, a bypass list, a profile), with the
  // traffic held from before the old core ends until the new one answers, so that nothing leaves
  // around the tunnel in between. Does nothing while there is no run to restart.
  base::Result<void> Restart();

  // Health probing.
  runner::Health Health() const;
  base::Result<void> Probe(const std::string& url);  // through the run's report inbound
  runner::Health probeAll(const base::StopSignal* cancel = nullptr);
  // Stores the cycle, sets Connected or Degraded and reports a new failure. With run given, the
  // cycle is applied only while that run (its stop signal) is still the current one, checked in
  // the same step that stores the state.
  void applyHealth(bool start, const runner::Health& h, const base::StopSignal* run = nullptr);
  void healthLoop(const base::StopSignal& stop);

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

  // What the user reads.
  std::string StatusText(runner::State state, const std::string& detail) const;
  std::string ProbeSummary() const;
  std::vector<Route> Routes() const;
  std::string RouteReport(const std::string& filter) const;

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
  // reconnect: the pending reconnect this start carries out, or empty for a start by hand.
  base::Result<void> startLocked(const std::shared_ptr<base::StopSignal>& reconnect);
  bool coreAnswers(const RunParams& p);
  void pump(const std::shared_ptr<Run>& run);
  void watch(const std::shared_ptr<Run>& run);
  void reconnectTask(std::shared_ptr<base::StopSignal> cancel, std::chrono::milliseconds delay);
  bool ownRunEnded(const std::shared_ptr<Run>& run) const;
  base::Result<void> endedOnItsOwn(const std::shared_ptr<Run>& run, const char* text);
  // setState, but only while run is the registered one.
  void setStateForRun(const std::shared_ptr<Run>& run, runner::State state, const std::string& detail);

  struct Change {
    runner::State state;
    std::string detail;
  };
  // Every state change goes through here: decide runs under mu and returns the change to store,
  // or nothing. The check that a change still applies and the store are one step, and OnState
  // hears the changes in the order they were stored (it runs after mu is released, under
  // notifyMu, which a change made from inside OnState takes again).
  bool transition(const std::function<std::optional<Change>()>& decide);

  std::recursive_mutex notifyMu;
  mutable std::mutex mu;  // guards everything below up to the next blank line
  runner::State state = runner::State::Disconnected;
  std::shared_ptr<Run> cmd;  // the registered run and its core
  // Counts the calls of Stop: a start that sees it change on its way ends without launching or
  // ends what it launched.
  uint64_t stops = 0;
  std::shared_ptr<base::StopSignal> stopHC;
  RunParams params;
  runner::Health health;
  int retries = 0;
  std::shared_ptr<RouteLog> routes;
  std::shared_ptr<base::StopSignal> pendingReconnect;
  std::string mode;
  std::vector<std::string> bypass;

  std::mutex applyMu;  // orders applied cycles and guards lastReason
  std::string lastReason;

  std::mutex startMu;  // held for the whole of a Start

  // The health loop's wake-ups, and the cycles it has run; guarded by cycleMu. A run's end wakes
  // the loop through cycleCv too.
  uint64_t requestCycle(CycleCause cause);
  bool waitCycle(CycleCause& cause, std::chrono::milliseconds wait, const base::StopSignal& stop);
  void endCycle();
  void applyNoNetwork(const base::StopSignal* run);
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
