#include "report/reporter.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "base/files.h"
#include "base/rand.h"
#include "base/strings.h"
#include "net/tcp.h"
#include "report/scrub.h"

#ifndef HALVARN_REPORT_SERVER_URL
#define HALVARN_REPORT_SERVER_URL ""
#endif
#ifndef HALVARN_REPORT_TOKEN
#define HALVARN_REPORT_TOKEN ""
#endif

namespace report {

namespace {

// A collector answers with a status and at most a short text.
constexpr size_t kCollectorReplyLimit = 64 * 1024;

}  // namespace

std::shared_ptr<Reporter> Reporter::Create() {
  std::shared_ptr<Reporter> r(new Reporter());
  // The worker reads the reporter through a plain pointer: the reporter joins it before it is
  // freed. Without a thread, Report writes the queue file itself.
  try {
    r->worker = std::thread([raw = r.get()] { raw->work(); });
    r->hasWorker = true;
  } catch (...) {
  }
  return r;
}

Reporter::~Reporter() { End(); }

void Reporter::End() {
  {
    std::lock_guard lock(tasksMu);
    stopping = true;
  }
  ending = true;
  workerWake.notify_all();
  std::lock_guard lock(endMu);
  if (!worker.joinable()) return;
  // Only a callback that broke the rule in the header gets here on the worker, which cannot wait
  // for itself: a thread left running unowned would be worse than the stop.
  if (worker.get_id() == std::this_thread::get_id()) std::terminate();
  worker.join();
}

Reporter::Reporter() : serverEndpoint(HALVARN_REPORT_SERVER_URL), reportToken(HALVARN_REPORT_TOKEN) {}

// A consent callback that fails counts as no consent: nothing leaves the machine on a guess.
bool Reporter::enabled() const {
  if (!Enabled) return true;
  try {
    return Enabled();
  } catch (...) {
    return false;
  }
}

void Reporter::SetSecrets(std::vector<std::string> list) {
  std::lock_guard lock(mu);
  secrets = std::move(list);
}

void Reporter::KeepSecrets(const std::vector<std::string>& list) {
  std::lock_guard lock(mu);
  for (const std::string& s : list) {
    if (std::find(keptSecrets.begin(), keptSecrets.end(), s) == keptSecrets.end()) keptSecrets.push_back(s);
  }
}

void Reporter::KeepAddressesOf(const std::string& host) {
  if (host.empty()) return;
  if (!hasWorker) return;
  try {
    std::lock_guard lock(tasksMu);
    if (stopping) return;
    hostsToResolve.push_back(host);
  } catch (...) {
    return;
  }
  workerWake.notify_one();
}

void Reporter::SetTunnel(int port, const std::string& user, const std::string& pass) {
  std::lock_guard lock(mu);
  if (port == 0) {
    proxyURL.reset();
  } else {
    proxyURL = net::HttpProxy{"http://127.0.0.1:" + std::to_string(port), user, pass};
  }
}

report::Report Reporter::Build(const std::string& type, const std::string& detail) {
  const bool known = IsReportType(type);
  std::vector<std::string> list;
  {
    std::lock_guard lock(mu);
    list = secrets;
    list.insert(list.end(), keptSecrets.begin(), keptSecrets.end());
  }
  // The longest first, so a name that holds another ("vpn.example.net", "example.net") goes whole.
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string text = Scrub(detail, list);
  if (Tail) text = AttachTail(text, Tail(), list);
  report::Report r;
  r.TS = FormatTimestamp(std::chrono::system_clock::now());
  r.Platform = Platform;
  r.ClientVersion = ClientVersion;
  r.ErrorType = known ? type : "other";
  r.Detail = std::move(text);
  r.CoreVersion = CoreVersion;
  r.OSVersion = OSVersion;
  r.InstallID = InstallID;
  return r;
}

// "<nanoseconds>-<8 hex digits>.json". The count never repeats or goes back within a process,
// so names sort in the order of creation even where the wall clock is coarse.
std::string Reporter::newQueueName() {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t last = lastNameNanos.load();
  while (true) {
    const int64_t next = std::max(now, last + 1);
    if (lastNameNanos.compare_exchange_weak(last, next)) {
      now = next;
      break;
    }
  }
  return std::to_string(now) + "-" + base::RandHex(4) + ".json";
}

void Reporter::EnqueueNow(const std::string& type, const std::string& detail) {
  if (!enabled()) return;
  try {
    // Reporting is best effort and silent: a report that cannot be queued is lost, never shown.
    (void)base::MakeDirs(Dir);
    const std::string body = Serialize(Build(type, detail));
    // Written under a temporary name and renamed into place, so a pass never lists a file that
    // is still being written.
    (void)base::WriteFileAtomic(base::JoinPath(Dir, newQueueName()), body);
    std::vector<std::string> files = queued();
    size_t first = 0;
    while (files.size() - first > queueLimit) {
      (void)base::RemoveFile(files[first]);  // one that stays is dropped again on the next report
      ++first;
    }
  } catch (...) {
  }
}

void Reporter::Report(const std::string& type, const std::string& detail) {
  if (!enabled()) return;
  {
    std::lock_guard lock(mu);
    const base::MonoTime now = clock->Now();
    auto it = lastType.find(type);
    if (it != lastType.end() && now - it->second < cooldown) return;
    lastType[type] = now;
  }
  if (!hasWorker) {
    EnqueueNow(type, detail);
    return;
  }
  try {
    std::lock_guard lock(tasksMu);
    if (stopping) return;  // ended: the callbacks may use what is gone by now
    pending.push_back({type, detail});
    // The worker writes everything waiting before its next pass, and the queue keeps only the
    // newest queueLimit files, so older waiting reports beyond that would be deleted unsent.
    while (pending.size() > std::max<size_t>(queueLimit, 1)) pending.pop_front();
  } catch (...) {
    return;
  }
  workerWake.notify_one();
}

// Takes every waiting report at once, writes them to the queue oldest first and runs one pass;
// a pass only sends what the queue holds, so one after the whole batch does what one per report
// would. When the reporter ends, what is waiting is written and nothing is sent.
void Reporter::work() {
  std::unique_lock lock(tasksMu);
  while (true) {
    workerWake.wait(lock, [this] { return stopping || !pending.empty() || !hostsToResolve.empty(); });
    if (!hostsToResolve.empty() && !stopping) {
      std::vector<std::string> hosts;
      hosts.swap(hostsToResolve);
      lock.unlock();
      try {
        for (const std::string& host : hosts) KeepSecrets(net::ResolveHost(host));
      } catch (...) {
      }
      lock.lock();
      continue;
    }
    std::deque<Pending> batch;
    batch.swap(pending);
    inProgress = batch.size();
    const bool last = stopping;
    lock.unlock();
    try {
      for (const Pending& p : batch) EnqueueNow(p.type, p.detail);
      if (!last && !batch.empty()) Flush();
    } catch (...) {
    }
    batch.clear();
    lock.lock();
    inProgress = 0;
    tasksDone.notify_all();
    if (last) return;
  }
}

int Reporter::RunningTasks() const {
  std::lock_guard lock(tasksMu);
  return static_cast<int>(pending.size() + inProgress);
}

bool Reporter::WaitIdle(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(tasksMu);
  return tasksDone.wait_for(lock, deadline, [this] { return pending.empty() && inProgress == 0; });
}

std::vector<std::string> Reporter::queued() const {
  // A queue folder that is a link would have the reporter read, post and delete another
  // folder's files.
  if (base::IsLink(Dir)) return {};
  auto names = base::ListDir(Dir, ".json");
  if (!names) return {};
  std::vector<std::string> paths;
  paths.reserve(names->size());
  for (const std::string& name : *names) paths.push_back(base::JoinPath(Dir, name));
  return paths;
}

bool Reporter::allow() {
  std::lock_guard lock(mu);
  const base::MonoTime now = clock->Now();
  std::erase_if(sent, [&](base::MonoTime t) { return now - t >= sendWindow; });
  if (sent.size() >= sendLimit) return false;
  sent.push_back(now);
  return true;
}

void Reporter::Flush(const base::StopSignal* stop) {
  if (!enabled()) return;
  std::lock_guard pass(passMu);
  try {
    for (const std::string& path : queued()) {
      if (ending || (stop != nullptr && stop->Closed()) || !allow()) return;
      // A link in the queue is dropped unread, never followed.
      auto bytes = base::ReadOwnFile(path);
      if (!bytes) {
        (void)base::RemoveFile(path);  // unreadable either way; the next pass tries again
        continue;
      }
      if (!send(*bytes, stop)) return;
      (void)base::RemoveFile(path);  // delivered; one that stays is sent again, a duplicate at worst
    }
  } catch (...) {
  }
}

void Reporter::Loop(const base::StopSignal& stop) {
  // Ticks stay on their schedule however long a pass takes; ticks missed during a long pass
  // are dropped rather than run back to back.
  auto next = std::chrono::steady_clock::now() + passInterval;
  while (!stop.WaitFor(next - std::chrono::steady_clock::now())) {
    Flush(&stop);
    next += passInterval;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + passInterval;
  }
}

// Both legs go to their collector's own URL and nowhere else: a redirect is not followed (its
// status is not a 2xx, so the report stays queued), since following one would hand the report,
// and the token with it, to a host the build never named. What a collector answers is not
// needed beyond its status, so little of it is read.
bool Reporter::send(const std::string& body, const base::StopSignal* stop) {
  std::optional<net::HttpProxy> proxy;
  {
    std::lock_guard lock(mu);
    proxy = proxyURL;
  }
  const auto options = [&](std::optional<net::HttpProxy> via) {
    return net::HttpClientOptions{.proxy = std::move(via),
                                  .keepAlive = false,
                                  .timeout = requestTimeout,
                                  .followRedirects = false,
                                  .maxBodyBytes = kCollectorReplyLimit};
  };
  if (proxy) {
    net::HttpClient tunnel(options(proxy));
    if (post(tunnel, tunnelEndpoint, body, false, stop)) return true;
  }
  if (stop != nullptr && stop->Closed()) return false;
  net::HttpClient direct(options(std::nullopt));
  return post(direct, serverEndpoint, body, true, stop);
}

// The token is the report server's: it goes only to that server, and only over HTTPS, never to
// the collector on the VPN server's side of the tunnel and never in clear text.
bool Reporter::post(net::HttpClient& client, const std::string& url, const std::string& body, bool direct,
                    const base::StopSignal* stop) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (direct && !reportToken.empty() && base::ToLowerASCII(url.substr(0, 8)) == "https://") {
    req.headers.emplace_back("X-Report-Token", reportToken);
  }
  req.body = body;
  req.cancel = stop;
  auto resp = client.Do(req);
  return resp && resp->status >= 200 && resp->status <= 299;
}

}  // namespace report
