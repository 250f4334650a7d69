/*
 * Turns the runner's state and check results into the Chinese text the tray shows.
 * TrayMenu::onState passes one snapshot through StatusText and hands the resulting line to
 * TooltipFor, so the menu item and the tooltip agree. ProbeSummary is the base of the longer
 * texts: CheckSummary falls back on it, and RouteReport puts the route table after it. Nothing
 * here keeps state between calls.
 */
#include "app/status_text.h"

#include "base/local_time.h"
#include "runner/route_log.h"

namespace app {

std::string FailurePhrase(runner::Failure failure) {
  switch (failure) {
    case runner::Failure::Core:
      return "连不上 VPN 服务器";
    case runner::Failure::Foreign:
      return "国外网站打不开";
    case runner::Failure::Domestic:
      return "国内网站打不开";
    case runner::Failure::None:
      break;
  }
  return "";
}

// The order of the tests within a case decides the text. In smart mode, with a latency of 35 and
// Failing() giving Foreign, Connected yields "● 已连接 · 智能分流 · 延迟 35 ms（国外网站打不开）".
std::string StatusText(const runner::Snapshot& snap) {
  const runner::Status& s = snap.status;
  switch (s.state) {
    case runner::State::Connecting:
      if (s.phase == runner::Phase::SigningIn) return "○ 等待登录网络…";
      // A restart that the user's own change asked for is a connect like any other.
      if (s.phase == runner::Phase::Restarting && s.cause != runner::RestartCause::Settings) {
        return "○ 正在自动重连…";
      }
      if (s.phase == runner::Phase::Checking) return "○ 正在检测连通性…";
      return "○ 正在连接…";
    case runner::State::Connected: {
      std::string line = "● 已连接 · ";
      line += snap.mode == "global" ? "全部走 VPN" : "智能分流";
      // A negative latency leaves the figure out; 0 is still printed.
      if (snap.health.LatencyMs >= 0) line += " · 延迟 " + std::to_string(snap.health.LatencyMs) + " ms";
      if (const std::string reason = FailurePhrase(snap.health.Failing()); !reason.empty()) {
        line += "（" + reason + "）";
      }
      return line;
    }
    case runner::State::Degraded:
      if (s.reason == runner::Reason::NoNetwork) return "▲ 连接异常：网络不可用";
      if (s.reason == runner::Reason::Portal) return "▲ 连接异常：此网络需要登录";
      return "▲ 连接异常：" + FailurePhrase(snap.health.Failing());
    case runner::State::Disconnected:
      // Tested first, so this fixed text wins whatever detail holds.
      if (s.reason == runner::Reason::GaveUp) return "○ 已断开：core exited: see core.log";
      // An empty detail stops here, since the line below would end in a bare colon.
      if (s.reason == runner::Reason::None || s.detail.empty()) return "○ 未连接";
      return "○ 已断开：" + s.detail;
  }
  return "○ 未连接";
}

// Strips from the front until neither a mark nor a space leads: "○ 未连接" loses three bytes, then
// one, and gives "Tessevo · 未连接".
std::string TooltipFor(const std::string& line) {
  std::string_view rest = line;
  while (true) {
    if (rest.starts_with("●") || rest.starts_with("▲") || rest.starts_with("○")) {
      rest.remove_prefix(3);  // each mark is three bytes of UTF-8
    } else if (rest.starts_with(" ")) {
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  return "Tessevo · " + std::string(rest);
}

// Matches TrayMenu::commandLoop, where a click stops the runner in every state but Disconnected,
// Connecting and Degraded included.
std::string ConnectTitle(const runner::Snapshot& snap) {
  return snap.status.state == runner::State::Disconnected ? "连接" : "断开连接";
}

// Degraded counts as not connected, so onState then sets the idle icon.
bool ShowsConnected(const runner::Snapshot& snap) { return snap.status.state == runner::State::Connected; }

bool OffersSignIn(const runner::Snapshot& snap) {
  return snap.status.state == runner::State::Degraded && snap.status.reason == runner::Reason::Portal;
}

namespace {

std::string summaryHead(std::chrono::system_clock::time_point now) {
  return "Tessevo 连接走向（" + base::FormatLocalTime(now) + "）";
}

}  // namespace

std::string ProbeSummary(const runner::Health& health, std::chrono::system_clock::time_point now) {
  std::string out = summaryHead(now);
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

std::string CheckSummary(const runner::Snapshot& snap, std::chrono::system_clock::time_point now) {
  // The reason alone is tested, whatever the state.
  if (snap.status.reason != runner::Reason::NoNetwork) return ProbeSummary(snap.health, now);
  return summaryHead(now) + "\n最近检测：网络不可用";
}

std::string RouteReport(const runner::Runner& r, const std::string& filter) {
  std::string out = ProbeSummary(r.Health(), std::chrono::system_clock::now());
  // Plain line feeds only: TrayMenu::routeReport turns them into CRLF afterwards.
  out += '\n';
  out += runner::FormatRouteTable(r.Routes(), filter);
  return out;
}

}  // namespace app
