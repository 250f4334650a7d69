// A Runner in a sandbox laid out like an installation, with a recorded state callback and
// shortened timing, driving the stand-in core unless told otherwise.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "configgen/profile.h"
#include "generate/sample_profile.h"
#include "report/reporter.h"
#include "runner/runner.h"
#include "support/loopback_http_server.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace runner_test {

using namespace std::chrono_literals;
using runner::State;

struct StateChange {
  State state;
  std::string detail;
  bool operator==(const StateChange&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const StateChange& c) {
  return os << "{" << static_cast<int>(c.state) << ", \"" << c.detail << "\"}";
}

// Stands in for the reconnect's wait: records each delay and ends a wait only when the test fires
// it (or at once, when fireAtOnce), or when the reconnect is cancelled, so the tests step over
// the delays and never depend on how fast a machine is.
class ManualReconnects {
 public:
  explicit ManualReconnects(bool fireAtOnce) : fireAtOnce_(fireAtOnce) {}

  // The body of RunConfig::reconnectWait: true when the reconnect was cancelled.
  bool Wait(const base::StopSignal& cancel, std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    delays_.push_back(delay);
    const int gen = fired_;
    ++open_;
    changed_.notify_all();
    // The cancel signal has no waiter of ours to wake, so the wait looks at it every few ms.
    while (!cancel.Closed() && !fireAtOnce_ && fired_ == gen) changed_.wait_for(lock, 5ms);
    --open_;
    const bool cancelled = cancel.Closed();
    if (cancelled) ++cancelled_;
    changed_.notify_all();
    return cancelled;
  }
  // Ends every wait that has begun and is still open, as if its delay had passed.
  void Fire() {
    std::lock_guard lock(mu_);
    ++fired_;
    changed_.notify_all();
  }
  // True once n waits have begun (in all).
  bool WaitBegun(size_t n, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, deadline, [&] { return delays_.size() >= n; });
  }
  // True once no wait is open and n waits have ended cancelled (in all).
  bool WaitCancelled(int n, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, deadline, [&] { return open_ == 0 && cancelled_ >= n; });
  }
  std::vector<std::chrono::milliseconds> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }
  int Open() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  const bool fireAtOnce_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> delays_;
  int fired_ = 0;
  int open_ = 0;
  int cancelled_ = 0;
};

// A reporter whose reports all stay in its queue (it delivers nothing), without the cooldown
// between reports of one type, so a test sees each report the runner files.
inline std::shared_ptr<report::Reporter> QueueOnlyReporter(const std::string& dir) {
  auto reporter = report::Reporter::Create();
  reporter->Dir = dir;
  reporter->cooldown = std::chrono::milliseconds(0);
  reporter->serverEndpoint = "";
  reporter->tunnelEndpoint = "";
  return reporter;
}

// A traffic hold that touches nothing and is only counted: how many are held now, at most at
// once, and in all, so a test can hold the runner's holds against its status.
struct HoldRecord {
  std::atomic<int> live{0};
  std::atomic<int> most{0};
  std::atomic<int> taken{0};
};

class RecordedHold final : public platform::TrafficHold {
 public:
  explicit RecordedHold(std::shared_ptr<HoldRecord> r) : rec(std::move(r)) {
    const int now = ++rec->live;
    ++rec->taken;
    int most = rec->most.load();
    while (now > most && !rec->most.compare_exchange_weak(most, now)) {
    }
  }
  ~RecordedHold() override { --rec->live; }

 private:
  std::shared_ptr<HoldRecord> rec;
};

class RunnerWorld {
 public:
  RunnerWorld() {
    EXPECT_TRUE(base::MakeDirs(installDir() + "/rulesets"));
    EXPECT_TRUE(base::MakeDirs(dataDir()));
    runner::RunConfig& c = config;
    c.InstallDir = installDir();
    c.DataDir = dataDir();
    c.CoreBin = testing_support::BinPath("fake_core");
    c.onTunnelUp = [this] { ++dnsUp; };
    c.onTunnelDown = [this] { ++dnsDown; };
    // The machine's routing is never the tests' to change.
    c.holdTraffic = nullptr;
    // The tests reach only loopback peers; whether the machine has a way out is theirs to say.
    c.hasUplink = [this] { return uplink.load(); };
    c.tunnelRoutesUp = nullptr;  // the stand-in core makes no adapter
    // The portal probe answers what the test says (an open network unless told).
    c.PortalCheckURL = "http://127.0.0.1:1/generate_204";
    c.portalProbe = [this](const std::string&, std::chrono::milliseconds) {
      ++portalProbes;
      std::lock_guard lock(portalMu);
      return portal;
    };
    c.readinessPause = 20ms;
    c.checkDeadline = 3s;
    c.checkPause = 50ms;
    c.reconnectDelay = 100ms;
    c.settleInterval = 20ms;
    c.probeTimeout = 2s;
    c.healthIntervalConnected = 300ms;
    c.healthIntervalOther = 100ms;
    c.routePollInterval = 100ms;
  }
  ~RunnerWorld() {
    if (!made) return;
    made->Stop();
    EXPECT_TRUE(made->WaitIdle(20s)) << "a task of the runner is still running";
    made->Listen(nullptr);
  }

  // The configuration the runner is made from when r is first used; a change after that would
  // not reach the runner, so it fails the test.
  runner::RunConfig& cfg() {
    EXPECT_FALSE(made) << "the runner is already made: set its configuration before first using it";
    return config;
  }

  // Ends the runner (its run stopped, its tasks joined) and makes a new one from the configuration
  // with change applied, as a client started again with other settings would.
  void remake(const std::function<void(runner::RunConfig&)>& change) {
    if (made) {
      made->Stop();
      EXPECT_TRUE(made->WaitIdle(20s)) << "a task of the runner is still running";
      made->Listen(nullptr);
      std::lock_guard lock(makeMu);
      ready.store(false, std::memory_order_release);
      made.reset();
    }
    change(config);
    (void)runnerMade();
  }

  // The world's runner, made from cfg() when first used.
  class Handle {
   public:
    explicit Handle(RunnerWorld& w) : w(w) {}
    runner::Runner* operator->() const { return get().get(); }
    operator std::shared_ptr<runner::Runner>() const { return get(); }
    const std::shared_ptr<runner::Runner>& get() const { return w.runnerMade(); }

   private:
    RunnerWorld& w;
  };

  std::string installDir() const { return box / "install"; }
  std::string dataDir() const { return box / "data"; }
  std::string data(const std::string& name) const { return base::JoinPath(dataDir(), name); }

  // Points the four health checks at loopback sites: the core's and the foreign check at
  // /generate_204 of theirs, the two domestic checks at / and /generate_204 of dom.
  void checkSites(const testing_support::LoopbackHttpServer& core, const testing_support::LoopbackHttpServer& foreign,
                  const testing_support::LoopbackHttpServer& dom) {
    cfg().CoreCheckURL = core.URL("/generate_204");
    cfg().ForeignCheckURL = foreign.URL("/generate_204");
    cfg().DomesticCheckURL = dom.URL("/");
    cfg().DomesticCheckURL2 = dom.URL("/generate_204");
  }

  // Stores a valid profile whose server is a closed port on the loopback address, so a real core
  // that tries to reach it never leaves the machine.
  void importProfile() {
    // Straight to the data folder: importing makes no runner, so its configuration stays open.
    auto p = configgen::ImportProfile(dataDir(), generate_test::SampleProfileJSON("127.0.0.1"));
    ASSERT_TRUE(p) << p.error().Message();
  }
  // The stand-in core's cues, one per launch from the next launch on.
  void cue(const nlohmann::json& runs) {
    (void)base::RemoveFile(data("fake-core.count"));
    ASSERT_TRUE(base::WriteFileAtomic(data("fake-core.json"), nlohmann::json{{"runs", runs}}.dump()));
  }
  // The runner's traffic holds go to a record instead of the machine's routing.
  std::shared_ptr<HoldRecord> recordHolds() {
    auto rec = std::make_shared<HoldRecord>();
    cfg().holdTraffic = [rec](const std::string&) -> base::Result<std::unique_ptr<platform::TrafficHold>> {
      return std::make_unique<RecordedHold>(rec);
    };
    return rec;
  }
  // Puts the runner's reconnect waits under the test's control (see ManualReconnects).
  ManualReconnects& manualReconnects(bool fireAtOnce = false) {
    reconnects = std::make_unique<ManualReconnects>(fireAtOnce);
    cfg().reconnectWait = [m = reconnects.get()](const base::StopSignal& cancel,
                                              std::chrono::milliseconds delay) {
      return m->Wait(cancel, delay);
    };
    return *reconnects;
  }
  // Ends the current core the way a crash would: the runner did not ask for it.
  void killCore() {
    const auto pids = corePids();
    ASSERT_FALSE(pids.empty());
    testing_support::KillProcess(pids.back());
  }
  // Pids the stand-in core wrote, one per launch.
  std::vector<int> corePids() const {
    std::vector<int> pids;
    if (auto bytes = base::ReadFile(data("fake-core.pid"))) {
      for (const std::string& line : base::Split(*bytes, '\n')) {
        if (!line.empty()) pids.push_back(std::stoi(line));
      }
    }
    return pids;
  }
  int launches() const { return static_cast<int>(corePids().size()); }
  // Launches that have taken their cue since the last cue(): a core counted by launches() may not
  // have read its cue yet, and one ended before it did leaves its cue to the next launch.
  int cuesTaken() const {
    auto count = base::ReadFile(data("fake-core.count"));
    return count ? std::atoi(count->c_str()) : 0;
  }

  // Takes the machine to a run whose core answers, without a core process: what health cycles
  // need to be applied. Returns the run's number.
  uint64_t bringUp() {
    runner::Supervisor& s = r->supervisor();
    EXPECT_TRUE(s.Post({.kind = runner::EventKind::Start}).started);
    const uint64_t run = s.Status().run;
    (void)s.Post({.kind = runner::EventKind::Launched, .run = run});
    (void)s.Post({.kind = runner::EventKind::Ready, .run = run});
    return run;
  }

  std::vector<StateChange> Changes() {
    std::lock_guard lock(mu);
    return changes;
  }
  // True once a change equal to want has been seen (a detail of "*" matches any).
  bool WaitChange(State state, const std::string& detail, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, deadline, [&] {
      for (const auto& c : changes) {
        if (c.state == state && (detail == "*" || c.detail == detail)) return true;
      }
      return false;
    });
  }
  void ClearChanges() {
    std::lock_guard lock(mu);
    changes.clear();
    snapshots.clear();
  }
  std::vector<runner::Snapshot> Snapshots() {
    std::lock_guard lock(mu);
    return snapshots;
  }
  // Called on the changing task after each recorded change, outside the world's lock; tests use
  // it to act at an exact point of a run (a Stop while a start prepares).
  void setOnChange(std::function<void(const StateChange&)> hook) {
    std::lock_guard lock(mu);
    onChange = std::move(hook);
  }

  std::mutex portalMu;
  runner::PortalFinding portal{.kind = runner::PortalFinding::Kind::Open};

  testing_support::Sandbox box;
  Handle r{*this};
  std::atomic<int> dnsUp{0};
  std::atomic<int> dnsDown{0};
  std::atomic<bool> uplink{true};
  // What the portal probe finds, and how often it has been asked.
  void SetPortal(runner::PortalFinding f) {
    std::lock_guard lock(portalMu);
    portal = std::move(f);
  }
  std::atomic<int> portalProbes{0};
  std::unique_ptr<ManualReconnects> reconnects;

 private:
  const std::shared_ptr<runner::Runner>& runnerMade() {
    // Once made, the runner is read without the lock: its listener, which may use it, is told
    // under the runner's own lock.
    if (ready.load(std::memory_order_acquire)) return made;
    // Threads of a test may be the first to use the runner at once: one makes it.
    std::lock_guard lock(makeMu);
    if (made) return made;
    made = runner::Runner::Create(config);
    made->Listen([this](const runner::Snapshot& snap) {
      const StateChange change{snap.status.state, runner::Describe(snap)};
      std::function<void(const StateChange&)> hook;
      {
        std::lock_guard lock(mu);
        changes.push_back(change);
        snapshots.push_back(snap);
        changed.notify_all();
        hook = onChange;
      }
      if (hook) hook(change);
    });
    ready.store(true, std::memory_order_release);
    return made;
  }

  std::mutex makeMu;  // guards made while the runner is being made
  std::atomic<bool> ready{false};  // made is set and its listener too
  runner::RunConfig config;
  std::shared_ptr<runner::Runner> made;
  std::function<void(const StateChange&)> onChange;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<StateChange> changes;
  std::vector<runner::Snapshot> snapshots;
};

}  // namespace runner_test
