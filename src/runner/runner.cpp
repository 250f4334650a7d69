#include "runner/runner.h"

#include "base/files.h"
#include "base/local_time.h"
#include "platform/dns_hooks.h"
#include "platform/network_watch.h"
#include "report/reporter.h"

#ifndef HALVARN_CHECK_CORE_URL
#define HALVARN_CHECK_CORE_URL ""
#define HALVARN_CHECK_FOREIGN_URL ""
#define HALVARN_CHECK_DOMESTIC_URL ""
#define HALVARN_CHECK_DOMESTIC2_URL ""
#endif

namespace runner {

std::shared_ptr<Runner> Runner::Create() { return std::shared_ptr<Runner>(new Runner()); }

Runner::Runner()
    : CoreCheckURL(HALVARN_CHECK_CORE_URL),
      ForeignCheckURL(HALVARN_CHECK_FOREIGN_URL),
      DomesticCheckURL(HALVARN_CHECK_DOMESTIC_URL),
      DomesticCheckURL2(HALVARN_CHECK_DOMESTIC2_URL),
      onTunnelUp([] { platform::TunnelDnsUp(kAdapterName); }),
      onTunnelDown([] { platform::TunnelDnsDown(kAdapterName); }),
      hasUplink([] { return platform::HasUsableUplink(kAdapterName); }),
      holdTraffic(platform::HoldTraffic) {}

Runner::~Runner() = default;

base::Result<void> Runner::Restart() {
  if (State() == runner::State::Disconnected) return {};
  // Without an adapter there is no gap to close: proxy-only runs carry only what asks for them.
  if (!NoTUN && holdTraffic) {
    auto held = holdTraffic(kAdapterName);
    if (held) {
      std::lock_guard lock(holdMu);
      hold = std::move(*held);
    } else if (!held.error().Is(base::ErrorKind::NotSupported)) {
      report("other", held.error().Message());  // the restart goes on: a gap beats no tunnel
    }
  }
  Stop();
  auto started = Start();
  endHold();  // a start that failed or was cancelled never reached the point that ends it
  return started;
}

void Runner::endHold() {
  std::unique_ptr<platform::TrafficHold> ended;
  {
    std::lock_guard lock(holdMu);
    ended = std::move(hold);
  }
}

void Runner::SetMode(std::string m) {
  std::lock_guard lock(mu);
  mode = std::move(m);
}

std::string Runner::Mode() const {
  std::lock_guard lock(mu);
  return mode;
}

void Runner::SetBypassProcess(std::vector<std::string> names) {
  std::lock_guard lock(mu);
  bypass = std::move(names);
}

std::vector<std::string> Runner::BypassProcess() const {
  std::lock_guard lock(mu);
  return bypass;
}

State Runner::State() const {
  std::lock_guard lock(mu);
  return state;
}

void Runner::setState(runner::State s, const std::string& detail) {
  transition([&]() -> std::optional<Change> { return Change{s, detail}; });
}

bool Runner::transition(const std::function<std::optional<Change>()>& decide) {
  std::lock_guard order(notifyMu);
  std::optional<Change> change;
  {
    std::lock_guard lock(mu);
    change = decide();
    if (!change) return false;
    state = change->state;
  }
  if (OnState) OnState(change->state, change->detail);
  return true;
}

void Runner::report(const std::string& type, const std::string& detail) {
  // Without a way out every check and every dial of the core fails, and says nothing about the
  // tunnel. A crash is the core's own fault and still goes.
  if (type != "crash" && offline()) return;
  if (Reporter) Reporter->Report(type, detail);
}

bool Runner::offline() {
  bool known, changing;
  {
    std::lock_guard lock(cycleMu);
    known = noNetwork;
    changing = settling;
  }
  if (known) return true;
  return changing && hasUplink && !hasUplink();
}

base::Result<configgen::Profile> Runner::ImportProfile(std::string_view text) {
  return configgen::ImportProfile(DataDir, text);
}

base::Result<configgen::Profile> Runner::LoadProfile() { return configgen::LoadProfile(DataDir); }

Runner::RunParams Runner::Params() const {
  std::lock_guard lock(mu);
  return params;
}

int Runner::Retries() const {
  std::lock_guard lock(mu);
  return retries;
}

Health Runner::Health() const {
  std::lock_guard lock(mu);
  return health;
}

std::string Runner::StatusText(runner::State s, const std::string& detail) const {
  return StatusLine(s, detail, Health(), Mode());
}

std::string Runner::ProbeSummary() const { return ProbeHead(Health(), std::chrono::system_clock::now()); }

std::vector<Route> Runner::Routes() const {
  std::shared_ptr<RouteLog> log;
  {
    std::lock_guard lock(mu);
    log = routes;
  }
  return log ? log->Routes() : std::vector<Route>{};
}

std::string Runner::RouteReport(const std::string& filter) const {
  std::string out = ProbeSummary();
  out += '\n';
  out += FormatRouteTable(Routes(), filter);
  return out;
}

std::string StatusLine(State state, const std::string& detail, const Health& health, const std::string& mode) {
  switch (state) {
    case State::Connecting:
      if (detail.starts_with("reconnecting")) return "○ 正在自动重连…";
      if (detail == "checking") return "○ 正在检测连通性…";
      return "○ 正在连接…";
    case State::Connected: {
      std::string line = "● 已连接 · ";
      line += mode == "global" ? "全部走 VPN" : "智能分流";
      if (health.LatencyMs >= 0) line += " · 延迟 " + std::to_string(health.LatencyMs) + " ms";
      if (const std::string reason = health.Reason(); !reason.empty()) line += "（" + reason + "）";
      return line;
    }
    case State::Degraded:
      return "▲ 连接异常：" + detail;
    default:
      if (detail.empty() || detail == "disconnected") return "○ 未连接";
      return "○ 已断开：" + detail;
  }
}

std::string ProbeHead(const Health& health, std::chrono::system_clock::time_point now) {
  std::string out = "Tessevo 连接走向（" + base::FormatLocalTime(now) + "）";
  if (!health.Applied()) return out;
  auto mark = [](bool ok) { return ok ? "✓" : "✗"; };
  out += "\n最近检测：服务器 ";
  out += mark(health.Core);
  out += "　国外(经VPN) ";
  out += mark(health.Foreign);
  out += "　国内(直连) ";
  out += mark(health.CN);
  if (health.LatencyMs >= 0) out += "　延迟 " + std::to_string(health.LatencyMs) + " ms";
  return out;
}

}  // namespace runner
