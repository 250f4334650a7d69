#include "report/reporter.h"

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/rand.h"
#include "report/scrub.h"

#ifndef HALVARN_REPORT_SERVER_URL
#define HALVARN_REPORT_SERVER_URL ""
#endif
#ifndef HALVARN_REPORT_TOKEN
#define HALVARN_REPORT_TOKEN ""
#endif

namespace report {

std::shared_ptr<Reporter> Reporter::Create() { return std::shared_ptr<Reporter>(new Reporter()); }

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
  }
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
    (void)base::MakeDirs(Dir);
    const std::string body = Serialize(Build(type, detail));
    // Written under a temporary name and renamed into place, so a pass never lists a file that
    // is still being written.
    (void)base::WriteFileAtomic(base::JoinPath(Dir, newQueueName()), body);
    std::vector<std::string> files = queued();
    size_t first = 0;
    while (files.size() - first > queueLimit) {
      (void)base::RemoveFile(files[first]);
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
  startTask(type, detail);
}

void Reporter::startTask(const std::string& type, const std::string& detail) {
  {
    std::lock_guard lock(tasksMu);
    ++tasks;
  }
  try {
    std::thread([self = shared_from_this(), type, detail] {
      try {
        self->EnqueueNow(type, detail);
        self->Flush();
      } catch (...) {
      }
      self->taskDone();
    }).detach();
  } catch (...) {
    taskDone();
  }
}

void Reporter::taskDone() {
  std::lock_guard lock(tasksMu);
  --tasks;
  tasksDone.notify_all();
}

int Reporter::RunningTasks() const {
  std::lock_guard lock(tasksMu);
  return tasks;
}

bool Reporter::WaitIdle(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(tasksMu);
  return tasksDone.wait_for(lock, deadline, [this] { return tasks == 0; });
}

std::vector<std::string> Reporter::queued() const {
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

void Reporter::Flush() {
  if (!enabled()) return;
  try {
    for (const std::string& path : queued()) {
      if (!allow()) return;
      auto bytes = base::ReadFile(path);
      if (!bytes) {
        (void)base::RemoveFile(path);
        continue;
      }
      if (!send(*bytes)) return;
      (void)base::RemoveFile(path);
    }
  } catch (...) {
  }
}

void Reporter::Loop(const base::StopSignal& stop) {
  // Ticks stay on their schedule however long a pass takes; ticks missed during a long pass
  // are dropped rather than run back to back.
  auto next = std::chrono::steady_clock::now() + passInterval;
  while (!stop.WaitFor(next - std::chrono::steady_clock::now())) {
    Flush();
    next += passInterval;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + passInterval;
  }
}

bool Reporter::send(const std::string& body) {
  std::optional<net::HttpProxy> proxy;
  {
    std::lock_guard lock(mu);
    proxy = proxyURL;
  }
  if (proxy) {
    net::HttpClient tunnel({.proxy = proxy, .keepAlive = false, .timeout = requestTimeout});
    if (post(tunnel, tunnelEndpoint, body)) return true;
  }
  net::HttpClient direct({.proxy = std::nullopt, .keepAlive = false, .timeout = requestTimeout});
  return post(direct, serverEndpoint, body);
}

bool Reporter::post(net::HttpClient& client, const std::string& url, const std::string& body) {
  net::HttpHeaders headers;
  if (!reportToken.empty()) headers.emplace_back("X-Report-Token", reportToken);
  auto resp = client.Post(url, "application/json", body, std::move(headers));
  return resp && resp->status >= 200 && resp->status <= 299;
}

}  // namespace report
