// A Runner in a sandbox laid out like an installation, with a recorded state callback and
// shortened timing, driving the stand-in core unless told otherwise.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "configgen/profile.h"
#include "generate/sample_profile.h"
#include "runner/runner.h"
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

class RunnerWorld {
 public:
  RunnerWorld() {
    EXPECT_TRUE(base::MakeDirs(installDir() + "/rulesets"));
    EXPECT_TRUE(base::MakeDirs(dataDir()));
    r = runner::Runner::Create();
    r->InstallDir = installDir();
    r->DataDir = dataDir();
    r->CoreBin = testing_support::BinPath("fake_core");
    r->OnState = [this](State s, const std::string& detail) {
      std::lock_guard lock(mu);
      changes.push_back({s, detail});
      changed.notify_all();
    };
    r->onTunnelUp = [this] { ++dnsUp; };
    r->onTunnelDown = [this] { ++dnsDown; };
    // The machine's routing is never the tests' to change.
    r->holdTraffic = nullptr;
    // The tests reach only loopback peers; whether the machine has a way out is theirs to say.
    r->hasUplink = [this] { return uplink.load(); };
    r->readinessPause = 20ms;
    r->checkDeadline = 3s;
    r->checkPause = 50ms;
    r->reconnectDelay = 100ms;
    r->settleInterval = 20ms;
    r->probeTimeout = 2s;
    r->healthIntervalConnected = 300ms;
    r->healthIntervalOther = 100ms;
    r->routePollInterval = 100ms;
  }
  ~RunnerWorld() {
    r->Stop();
    EXPECT_TRUE(r->WaitIdle(20s)) << "a task of the runner is still running";
    r->OnState = nullptr;
  }

  std::string installDir() const { return box / "install"; }
  std::string dataDir() const { return box / "data"; }
  std::string data(const std::string& name) const { return base::JoinPath(dataDir(), name); }

  // Stores a valid profile whose server is a closed port on the loopback address, so a real core
  // that tries to reach it never leaves the machine.
  void importProfile() {
    auto p = r->ImportProfile(generate_test::SampleProfileJSON("127.0.0.1"));
    ASSERT_TRUE(p) << p.error().Message();
  }
  // The stand-in core's cues, one per launch.
  void cue(const nlohmann::json& runs) {
    ASSERT_TRUE(base::WriteFileAtomic(data("fake-core.json"), nlohmann::json{{"runs", runs}}.dump()));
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
  }

  testing_support::Sandbox box;
  std::shared_ptr<runner::Runner> r;
  std::atomic<int> dnsUp{0};
  std::atomic<int> dnsDown{0};
  std::atomic<bool> uplink{true};

 private:
  std::mutex mu;
  std::condition_variable changed;
  std::vector<StateChange> changes;
};

}  // namespace runner_test
