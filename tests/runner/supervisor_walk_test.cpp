// The runner as the tray drives it, walked at random against the stand-in core: connects,
// disconnects, restarts for a changed setting or a changed network, cores killed as a crash would,
// check sites that fail and recover, late results of older runs, and restart delays that end when
// the walk says so (the manual clock of the restarts). Once each step has settled, what the user
// sees must match the processes: a connected or degraded status has exactly one live core of the
// current run, a pending reconnect exactly one restart waiting and no core, "not connected" no
// core and nothing pending; never two cores; never more than three crash restarts in a row; and
// no core comes up after a Stop. A failing walk prints its seed and its steps;
// HALVARN_SUPERVISOR_SEED and HALVARN_SUPERVISOR_STEPS replay or lengthen one.
#include <gtest/gtest.h>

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
    reconnects = &w.manualReconnects();
  }
  ~SupervisorWalk() {
    w.r->Stop();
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
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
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
        // The fired waits end within a few ms; a new one begins only after another crash.
        if (!WaitFor([&] { return reconnects->Open() == 0; })) return what + ": a fired wait never ended";
        break;
      case 8: {
        const bool fail = coin(2);
        what = fail ? "the foreign site fails" : "the foreign site answers";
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
  // A step has settled when no start is under way and the exit of every ended core is handled:
  // up, not connected, or a reconnect waiting for its delay.
  bool settle() {
    return WaitFor(
        [&] {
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
        },
        20s);
  }

  std::string check(const std::string& what) {
    const runner::Snapshot snap = w.r->Snapshot();
    const runner::Status& s = snap.status;
    const int live = liveCores();
    std::string broken;
    if (live > 1) {
      broken = "two cores";
    } else if ((s.state == State::Connected || s.state == State::Degraded) && !(s.core && live == 1)) {
      broken = "connected or degraded without a live core";
    } else if (s.phase == Phase::Restarting && !(reconnects->Open() == 1 && live == 0)) {
      broken = "reconnecting without exactly one pending restart";
    } else if (s.state == State::Disconnected && (live != 0 || reconnects->Open() != 0)) {
      broken = "not connected with a core or a pending restart";
    } else if (s.attempt > runner::kMaxRestarts) {
      broken = "more than three restarts in a row";
    } else if (app::ConnectTitle(snap) != (s.state == State::Disconnected ? "连接" : "断开连接")) {
      broken = "the connect item offers " + app::ConnectTitle(snap);
    }
    return broken.empty() ? "" : what + ": " + broken;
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
