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
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/stop_signal.h"
#include "net/http_client.h"
#include "report/report.h"

namespace report {

// Created once per process through Create(). Reports accepted by Report are written and delivered
// by one worker thread that the reporter owns; End, or destroying the reporter, ends and joins it.
// No operation fails outward: reporting is best effort and silent.
//
// The worker runs the callbacks Enabled and Tail. They must not own the reporter, directly or
// through what they hold (the runner holds it), and must not take a reference to it while they
// run (a copy of a shared_ptr, the lock of a weak_ptr): the last reference is then never dropped
// on the worker, so the destructor always runs on another thread and can join it. What the
// callbacks use without owning it must outlive the worker: its owner calls End before letting it go.
class Reporter {
 public:
  static std::shared_ptr<Reporter> Create();
  // End, then frees the reporter.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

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
  std::string reportToken;     // the build's token, sent only to an https serverEndpoint; empty: none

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
  // Adds texts scrubbed out of every report from now until the process ends, beside the list of
  // SetSecrets: start-up gives the stored profile's, so a report made before the first connect
  // does not name the server either.
  void KeepSecrets(const std::vector<std::string>& secrets);
  // Adds the addresses that host resolves to, as KeepSecrets does. The lookup runs on the
  // worker, before it writes the reports waiting behind it; the caller does not wait for it.
  void KeepAddressesOf(const std::string& host);
  // Port 0 forgets the tunnel; otherwise sends go first through the HTTP proxy at
  // 127.0.0.1:port with these credentials.
  void SetTunnel(int port, const std::string& user, const std::string& pass);
  // Under consent and the per-type cooldown, hands the report to the worker, which queues it and
  // runs a delivery pass; returns at once. While the worker is busy, accepted reports wait in
  // memory, at most queueLimit of them: an older one beyond that would be pushed out of the
  // on-disk queue by the newer ones anyway.
  void Report(const std::string& type, const std::string& detail);
  // Under consent only: builds and queues one report before returning; sends nothing.
  void EnqueueNow(const std::string& type, const std::string& detail);
  // Ends the worker: an accepted report it has not written yet is still written to the queue,
  // a delivery pass in progress stops after the request it is making. Returns once it has ended;
  // from then on Report drops what it is given, so the callbacks are not run again by the
  // reporter's own tasks. Later calls do nothing. Never call it from one of the callbacks.
  void End();
  // One delivery pass over the queue, oldest first, within the send limit. When stop is given and
  // closes, the pass ends at once: the request it is making is abandoned.
  void Flush(const base::StopSignal* stop = nullptr);
  // A delivery pass every passInterval until stop is closed; none at the start. A pass in
  // progress ends when stop closes, as Flush does.
  void Loop(const base::StopSignal& stop);
  report::Report Build(const std::string& type, const std::string& detail);

  // Reports accepted by Report that the worker has not finished with (written and passed over),
  // and a wait for none; tests use these instead of sleeping.
  int RunningTasks() const;
  bool WaitIdle(std::chrono::milliseconds deadline) const;

 private:
  Reporter();

  bool enabled() const;
  std::vector<std::string> queued() const;
  bool allow();
  bool send(const std::string& body, const base::StopSignal* stop);
  bool post(net::HttpClient& client, const std::string& url, const std::string& body, bool direct,
            const base::StopSignal* stop);
  std::string newQueueName();
  void work();

  struct Pending {
    std::string type;
    std::string detail;
  };

  mutable std::mutex mu;
  std::vector<std::string> secrets;
  std::vector<std::string> keptSecrets;
  std::optional<net::HttpProxy> proxyURL;
  std::deque<base::MonoTime> sent;
  std::map<std::string, base::MonoTime> lastType;

  // The worker's inbox; tasksMu guards the four fields below it.
  mutable std::mutex tasksMu;
  std::condition_variable workerWake;
  mutable std::condition_variable tasksDone;
  std::deque<Pending> pending;
  std::vector<std::string> hostsToResolve;
  size_t inProgress = 0;  // reports the worker has taken from pending and not finished
  bool stopping = false;
  std::atomic<bool> ending{false};  // read by delivery passes between files
  // One delivery pass at a time: two passes over the same queue would both send a file that
  // neither had removed yet.
  std::mutex passMu;
  std::thread worker;
  bool hasWorker = false;  // set by Create, only read afterwards; End changes worker, not this
  std::mutex endMu;        // one End at a time
  std::atomic<int64_t> lastNameNanos{0};
};

}  // namespace report
