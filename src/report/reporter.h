// The error reporter: consent, cooldown, an on-disk queue and rate-limited delivery.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/stop_signal.h"
#include "net/http_client.h"
#include "report/report.h"

namespace report {

// Created once per process through Create(); the tasks it starts hold a shared_ptr to it, so it
// outlives every one of them. No operation fails outward: reporting is best effort and silent.
class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  static std::shared_ptr<Reporter> Create();

  // Set once before any task of the reporter runs, only read afterwards.
  std::string Dir;  // the queue folder
  std::string Platform;
  std::string ClientVersion;
  std::string CoreVersion;
  std::string OSVersion;
  std::string InstallID;
  std::function<bool()> Enabled;                   // the user's consent; absent means yes
  std::function<std::vector<std::string>()> Tail;  // recent lines, oldest first

  // Fixed per build; tests point them at loopback peers.
  std::string tunnelEndpoint = "http://127.0.0.1:8799/report";
  std::string serverEndpoint;  // the build's report server URL; empty means no direct delivery
  std::string reportToken;     // the build's token; empty means no token header

  // Limits with their fixed values; tests may shorten the durations.
  size_t queueLimit = 50;
  size_t sendLimit = 10;
  std::chrono::milliseconds sendWindow{60000};
  std::chrono::milliseconds cooldown{60000};
  std::chrono::milliseconds passInterval{120000};
  std::chrono::milliseconds requestTimeout{5000};
  std::shared_ptr<const base::Clock> clock = base::MonotonicClock();

  // Replaces the list of texts scrubbed out of every report.
  void SetSecrets(std::vector<std::string> secrets);
  // Port 0 forgets the tunnel; otherwise sends go first through the HTTP proxy at
  // 127.0.0.1:port with these credentials.
  void SetTunnel(int port, const std::string& user, const std::string& pass);
  // Under consent and the per-type cooldown, queues and delivers in the background; returns at
  // once.
  void Report(const std::string& type, const std::string& detail);
  // Under consent only: builds and queues one report before returning; sends nothing.
  void EnqueueNow(const std::string& type, const std::string& detail);
  // One delivery pass over the queue, oldest first, within the send limit.
  void Flush();
  // A delivery pass every passInterval until stop is closed; none at the start.
  void Loop(const base::StopSignal& stop);
  report::Report Build(const std::string& type, const std::string& detail);

  // Background tasks started by Report that have not finished yet, and a wait for none; tests
  // use these instead of sleeping.
  int RunningTasks() const;
  bool WaitIdle(std::chrono::milliseconds deadline) const;

 private:
  Reporter();

  bool enabled() const;
  std::vector<std::string> queued() const;
  bool allow();
  bool send(const std::string& body);
  bool post(net::HttpClient& client, const std::string& url, const std::string& body);
  std::string newQueueName();
  void startTask(const std::string& type, const std::string& detail);
  void taskDone();

  mutable std::mutex mu;
  std::vector<std::string> secrets;
  std::optional<net::HttpProxy> proxyURL;
  std::deque<base::MonoTime> sent;
  std::map<std::string, base::MonoTime> lastType;

  mutable std::mutex tasksMu;
  mutable std::condition_variable tasksDone;
  int tasks = 0;
  std::atomic<int64_t> lastNameNanos{0};
};

}  // namespace report
