// The runner as the tray drives it, walked at random against the stand-in core: connects,
// disconnects, restarts for a changed setting or a changed network (also two at once from two
// threads), cores killed as a crash would, check sites that fail and recover, network changes,
// wake-ups and checks asked for at any moment, the way out going and coming back, late results of
// older runs, and restart delays that end when the walk says so (the manual clock of the
// restarts). Once each step has settled, what the user sees must match the processes: a
// connected or degraded status has exactly one live core of the current run (or, without a way
// out, none and a start waiting), a pending reconnect exactly one restart waiting and no core,
// "not connected" no core and nothing pending; never two cores; never more than three crash
// restarts in a row; no core comes up after a Stop; the traffic is held exactly while the status
// says so, never by two holds, and always while a run that carried traffic waits for its next
// core; a core that ends while the user's session ends is no crash; and nothing but a crash is
// reported while there is no way out. A failing walk prints its seed and its steps;
// HALVARN_SUPERVISOR_SEED and HALVARN_SUPERVISOR_STEPS replay or lengthen one.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "app/status_text.h"
#include "runner/runner_world.h"
#include "support/loopback_http_server.h"
#include "support/wait_for.h"

namespace {

using namespace runner_test;
using runner::EventKind;
using runner::Phase;
using runner::RestartCause;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::WaitFor;

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

class SupervisorWalk {
 public:
  explicit SupervisorWalk(uint64_t seed) : rng(seed) {
    w.importProfile();
    for (auto* s : {&coreSite, &foreign, &dom}) s->SetReply(HttpReply::Status(204));
    w.checkSites(coreSite, foreign, dom);
    w.cfg().checkDeadline = 300ms;  // a failing start probe ends Degraded soon
    w.cfg().checkPause = 50ms;
    w.cfg().healthIntervalOther = 50ms;
    w.cfg().healthIntervalConnected = 100ms;
    w.cfg().healthIntervalNoNetwork = 100ms;
    // A core that ignores the request to end is killed after 100 ms, and the waits after the kill
    // are short enough that its exit may be handled only after a Restart has gone on.
    w.cfg().settleAttempts = 5;
    w.cfg().drainTimeout = 5ms;
    w.cfg().networkQuiet = 20ms;
    w.cfg().Reporter = reporter = runner_test::QueueOnlyReporter(w.data("reports"));
    holds = w.recordHolds();
    reconnects = &w.manualReconnects();
  }
  ~SupervisorWalk() {
    w.r->Stop();
    for (auto& asked : checks) asked.wait();
    // A wait the Stop failed to cancel must not hold the runner's end: its restart is stale now.
    reconnects->Fire();
    for (int pid : w.corePids()) {
      EXPECT_FALSE(testing_support::ProcessAlive(pid)) << "core " << pid << " outlived the walk";
      testing_support::KillProcess(pid);
    }
  }

  // One step; "" when every rule held once it had settled.
  std::string step() {
    const int launchesBefore = w.launches();
    const bool stoppedBefore = stopped;
    std::string what;
    endedWithSession = false;
    switch (std::uniform_int_distribution<int>(0, 21)(rng)) {
      case 0:
      case 1:
        what = "start";
        (void)w.r->Start();  // how it went shows in the state
        stopped = false;
        break;
      case 2:
        what = "stop";
        w.r->Stop();
        stopped = true;
        break;
      case 3:
        what = "restart for a setting";
        (void)w.r->Restart(RestartCause::Settings);
        break;
      case 4:
        what = "restart for the network";
        (void)w.r->Restart(RestartCause::Network, w.r->Status().run);
        break;
      case 5:
      case 6: {
        const int pid = liveCore();
        if (pid == 0) return step();
        what = "crash of core " + std::to_string(pid);
        const uint64_t run = w.r->Status().run;
        // While the session ends the system ends cores: that is no crash.
        endedWithSession = w.r->Status().sessionEnding && w.r->Status().core;
        crashesBefore = crashes();
        testing_support::KillProcess(pid);
        // The exit watcher has seen it once the run has lost its core.
        if (!WaitFor([&] {
              const auto s = w.r->Status();
              return s.run != run || !s.core;
            })) {
          return what + ": the exit was never handled";
        }
        break;
      }
      case 7:
        what = "restart delays end";
        reconnects->Fire();
        // The fired waits end within a few ms; a new one begins only after another crash, or when
        // the start finds no way out again.
        if (!WaitFor([&] {
              const auto st = w.r->Status();
              return reconnects->Open() == 0 || (st.cause == RestartCause::NoNetwork && !w.uplink.load());
            })) {
          return what + ": a fired wait never ended";
        }
        break;
      case 8: {
        const bool fail = coin(2);
        what = fail ? "the foreign site fails" : "the foreign site answers";
        foreignFails = fail;
        foreign.SetReply(HttpReply::Status(fail ? 503 : 204));
        break;
      }
      case 9: {
        const auto s = w.r->Status();
        what = "a late probe result of run " + std::to_string(s.run - 1);
        if (w.r->supervisor().Post({.kind = EventKind::ProbeResult, .run = s.run - 1, .healthy = coin(2)}).changed) {
          return what + ": it changed the status";
        }
        break;
      }
      case 10:
        what = "the network changes";
        w.r->NetworkChanged();
        break;
      case 11:
        what = "a wake-up";
        w.r->Resumed();
        break;
      case 12:
        // Asked for and not waited for: the walk goes on while the check runs.
        what = "a check asked for";
        checks.push_back(std::async(std::launch::async, [this] { return w.r->CheckNow(); }));
        break;
      case 13: {
        what = "two restarts at once";
        auto other = std::async(std::launch::async, [this] { return w.r->Restart(RestartCause::Settings); });
        (void)w.r->Restart(coin(2) ? RestartCause::Settings : RestartCause::Network, w.r->Status().run);
        (void)other.get();
        break;
      }
      case 14: {
        const bool up = !w.uplink.load();
        what = up ? "the way out comes back" : "the way out goes";
        if (!up) reportsOffline = queued();
        w.uplink = up;
        w.r->NetworkChanged();
        break;
      }
      case 15: {
        const uint64_t run = w.r->Status().run;
        if (run < 2) return step();
        what = "a late network restart of run " + std::to_string(run - 1);
        (void)w.r->Restart(RestartCause::Network, run - 1);  // changes nothing, holds nothing
        break;
      }
      case 16: {
        what = "a stop during a restart";
        auto restart = std::async(std::launch::async, [this] { return w.r->Restart(RestartCause::Settings); });
        w.r->Stop();
        (void)restart.get();
        stopped = true;
        break;
      }
      case 17:
        // Cores that take their time to end outlive the waits of a Stop or a Restart: their
        // exit is handled after the Restart found them still there.
        slowToEnd = !slowToEnd;
        what = slowToEnd ? "the next cores ignore a request to end" : "the next cores end when asked";
        w.cue(slowToEnd ? nlohmann::json::array({{{"ignore_term", true}}}) : nlohmann::json::array({nlohmann::json::object()}));
        break;
      case 19: {
        const bool ending = coin(2);
        what = ending ? "the session is asked to end" : "the session goes on";
        w.r->SessionEnding(ending);
        break;
      }
      case 20: {
        what = "the session ends now";
        endedWithSession = w.r->Status().core;
        crashesBefore = crashes();
        const auto began = std::chrono::steady_clock::now();
        w.r->SessionEnded();
        // The system allows a few seconds; the core is gone well within them.
        if (std::chrono::steady_clock::now() - began > w.r->Config().sessionEndWait + 1s)
          return what + ": took too long";
        if (liveCores() != 0) return what + ": a core outlived it";
        break;
      }
      case 18: {
        const bool slow = coin(2);
        what = slow ? "the foreign site answers slowly" : "the foreign site answers at once";
        foreign.SetHandler([slow, fail = foreignFails](const auto&) {
          if (slow) std::this_thread::sleep_for(150ms);
          return HttpReply::Status(fail ? 503 : 204);
        });
        break;
      }
      case 21: {
        // A squatter seen by a start that is over, or by one whose core is past its wait.
        const auto s = w.r->Status();
        what = "a late report of a taken port for run " + std::to_string(s.run - 1);
        if (w.r->supervisor().Post({.kind = EventKind::PortTaken, .run = s.run - 1}).changed) {
          return what + ": it changed the status";
        }
        break;
      }
    }
    steps.push_back(what);
    if (!settle()) return what + ": never settled (" + runner::Describe(w.r->Snapshot()) + ")";
    if (stoppedBefore && stopped && w.launches() != launchesBefore) return what + ": a core came up after a Stop";
    return check(what);
  }

  std::string lastSteps() const {
    std::string out;
    const size_t from = steps.size() > 15 ? steps.size() - 15 : 0;
    for (size_t i = from; i < steps.size(); ++i) out += "  " + steps[i] + "\n";
    return out + "  now: " + runner::Describe(w.r->Snapshot()) + "\n";
  }

 private:
  // A step has settled once settled() holds.
  bool settle() {
    // Seen twice in a row: a wait that a start cancelled and the one its successor began may
    // overlap for a moment.
    int seen = 0;
    return WaitFor(
        [&] {
          seen = settled() ? seen + 1 : 0;
          return seen >= 2;
        },
        20s);
  }
  // No start is under way and the exit of every ended core is handled: up, not connected, or a
  // restart waiting for its delay (or, without a way out, for one).
  bool settled() {
    const auto s = w.r->Status();
    if (s.stopping) return false;
    switch (s.phase) {
      case Phase::Up:
      case Phase::Idle:
        // A cancelled restart's wait notices within a few ms.
        return liveCores() <= (s.core ? 1 : 0) && reconnects->Open() == 0;
      case Phase::Restarting:
        return !s.core && reconnects->Open() == 1;
      default:
        return false;
    }
  }

  std::string check(const std::string& what) {
    const runner::Snapshot snap = w.r->Snapshot();
    const runner::Status& s = snap.status;
    const int live = liveCores();
    std::string broken;
    const bool waitingForNetwork = s.phase == Phase::Restarting && s.cause == RestartCause::NoNetwork;
    if (live > 1) {
      broken = "two cores";
    } else if (holds->most.load() > 1) {
      broken = "two traffic holds at once";
    } else if (holds->live.load() != (s.hold ? 1 : 0)) {
      broken = "the traffic hold and the status disagree (" + std::to_string(holds->live.load()) + " held)";
    } else if (s.phase == Phase::Restarting && s.cause == RestartCause::Crash && carried && !s.hold) {
      broken = "a run that carried traffic waits for its next core unheld";
    } else if (!w.uplink.load() && queued() > reportsOffline) {
      broken = "reported while there was no way out";
    } else if ((s.state == State::Connected || s.state == State::Degraded) && !(s.core && live == 1) &&
               !waitingForNetwork) {
      broken = "connected or degraded without a live core";
    } else if (s.phase == Phase::Restarting && !(reconnects->Open() == 1 && live == 0)) {
      broken = "reconnecting without exactly one pending restart";
    } else if (s.state == State::Disconnected && (live != 0 || reconnects->Open() != 0)) {
      broken = "not connected with a core or a pending restart";
    } else if (s.attempt > runner::kMaxRestarts) {
      broken = "more than three restarts in a row";
    } else if (endedWithSession && (s.state != State::Disconnected || crashes() != crashesBefore)) {
      broken = "a core ended with the session was taken for a crash";
    } else if (app::ConnectTitle(snap) != (s.state == State::Disconnected ? "连接" : "断开连接")) {
      broken = "the connect item offers " + app::ConnectTitle(snap);
    }
    if (s.state == State::Disconnected) carried = false;
    if (s.phase == Phase::Up) carried = true;
    return broken.empty() ? "" : what + ": " + broken;
  }

  // Reports filed so far, crashes aside: a crash is worth a report with or without a way out.
  size_t queued() const {
    size_t n = 0;
    for (const std::string& name : base::ListDir(w.data("reports"), ".json").value_or(std::vector<std::string>{})) {
      n += base::ReadFile(w.data("reports/" + name)).value_or("").find("\"crash\"") == std::string::npos;
    }
    return n;
  }

  size_t crashes() const {
    size_t n = 0;
    for (const std::string& name :
         base::ListDir(w.data("reports"), ".json").value_or(std::vector<std::string>{})) {
      n += base::ReadFile(w.data("reports/" + name)).value_or("").find("\"crash\"") != std::string::npos;
    }
    return n;
  }

  int liveCores() const {
    int n = 0;
    for (int pid : w.corePids()) n += testing_support::ProcessAlive(pid) ? 1 : 0;
    return n;
  }
  int liveCore() const {
    for (int pid : w.corePids()) {
      if (testing_support::ProcessAlive(pid)) return pid;
    }
    return 0;
  }
  bool coin(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng) == 0; }

  std::mt19937_64 rng;
  LoopbackHttpServer coreSite, foreign, dom;
  RunnerWorld w;
  ManualReconnects* reconnects = nullptr;
  bool stopped = true;  // the last word of the user was Stop (or nothing yet)
  std::shared_ptr<report::Reporter> reporter;
  std::shared_ptr<HoldRecord> holds;
  std::vector<std::future<bool>> checks;
  bool carried = false;        // a run since the user's last start was up
  bool slowToEnd = false;      // the cue of the next cores: they ignore a request to end
  bool foreignFails = false;
  size_t reportsOffline = 0;   // reports when the way out went
  bool endedWithSession = false;  // this step's core ended while the session ends
  size_t crashesBefore = 0;
  std::vector<std::string> steps;
};

TEST(Supervisor, RandomWalksAgainstTheStandInCoreKeepEveryRule) {
  const uint64_t seed = envNumber("HALVARN_SUPERVISOR_SEED", 1);
  const uint64_t steps = envNumber("HALVARN_SUPERVISOR_STEPS", 60);
  SupervisorWalk walk(seed);
  for (uint64_t i = 0; i < steps; ++i) {
    const std::string broken = walk.step();
    ASSERT_EQ(broken, "") << "seed " << seed << ", step " << i << " (replay: HALVARN_SUPERVISOR_SEED=" << seed
                          << "); the last steps:\n"
                          << walk.lastSteps();
  }
}

}  // namespace
