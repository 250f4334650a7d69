// The tray's texts, made from the runner's snapshot: every state, phase and reason the runner
// publishes has its line, and nothing is read back from a text.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "app/status_text.h"

namespace {

using runner::Phase;
using runner::Reason;
using runner::RestartCause;
using runner::State;

// Builds a snapshot from the status fields alone. Health, mode, restart cause and attempt keep
// their defaults, so a row that depends on one of those goes through the `with` lambda below.
runner::Snapshot make(State state, Phase phase, Reason reason = Reason::None, std::string detail = "") {
  runner::Snapshot s;
  s.status.state = state;
  s.status.phase = phase;
  s.status.reason = reason;
  s.status.detail = std::move(detail);
  return s;
}

TEST(StatusText, EveryStateAndReason) {
  runner::Health healthy;
  healthy.Core = healthy.Foreign = healthy.CN = true;
  healthy.LatencyMs = 123;
  healthy.At = std::chrono::system_clock::now();
  runner::Health noCN = healthy;
  noCN.CN = false;
  noCN.LatencyMs = 88;
  // With -1 the expected line has no latency part at all, rather than one that reads "-1 ms".
  runner::Health noLatency = healthy;
  noLatency.LatencyMs = -1;
  runner::Health noForeign = healthy;
  noForeign.Foreign = false;
  noForeign.LatencyMs = -1;
  // Copied from noForeign, so both the server and the foreign check are down here. The degraded
  // row with this value expects the server text, which pins that a lost server is named ahead of
  // the foreign sites.
  runner::Health noCore = noForeign;
  noCore.Core = false;

  // Takes the snapshot by value, so the shared `up`, `degraded` and `restarting` below stay
  // unchanged from one row to the next.
  auto with = [](runner::Snapshot s, const runner::Health& h, std::string mode, RestartCause cause = RestartCause::None,
                 int attempt = 0) {
    s.health = h;
    s.mode = std::move(mode);
    s.status.cause = cause;
    s.status.attempt = attempt;
    return s;
  };
  const runner::Snapshot up = make(State::Connected, Phase::Up);
  const runner::Snapshot degraded = make(State::Degraded, Phase::Up, Reason::Probe);
  const runner::Snapshot restarting = make(State::Connecting, Phase::Restarting);
  struct Case {
    runner::Snapshot snap;
    std::string want;
  };
  // Mode matching is exact: "global" gives the whole-VPN text, while "" and "Global" both give the
  // smart one. A crash restart at attempt 2 reads the same as a network restart without a count.
  // Detail is shown for StartFailed but not for Portal, whose row carries a URL that the line
  // leaves out; GaveUp without a detail has a fixed text.
  const Case cases[] = {
      {with(up, healthy, "smart"), "● 已连接 · 智能分流 · 延迟 123 ms"},
      {with(up, healthy, ""), "● 已连接 · 智能分流 · 延迟 123 ms"},
      {with(up, noCN, "global"), "● 已连接 · 全部走 VPN · 延迟 88 ms（国内网站打不开）"},
      {with(up, noLatency, "Global"), "● 已连接 · 智能分流"},
      {make(State::Connecting, Phase::Preparing), "○ 正在连接…"},
      {make(State::Connecting, Phase::Checking), "○ 正在检测连通性…"},
      {with(restarting, healthy, "", RestartCause::Crash, 2), "○ 正在自动重连…"},
      {with(restarting, healthy, "", RestartCause::Network), "○ 正在自动重连…"},
      // A restart the user's own change asked for is an ordinary connect.
      {with(restarting, healthy, "", RestartCause::Settings), "○ 正在连接…"},
      {with(degraded, noForeign, ""), "▲ 连接异常：国外网站打不开"},
      {with(degraded, noCore, ""), "▲ 连接异常：连不上 VPN 服务器"},
      {make(State::Degraded, Phase::Up, Reason::NoNetwork), "▲ 连接异常：网络不可用"},
      // Behind a portal, with the core still up or a start that waits without one; then signing in.
      {make(State::Degraded, Phase::Up, Reason::Portal, "http://10.0.0.1/login"), "▲ 连接异常：此网络需要登录"},
      {with(make(State::Degraded, Phase::Restarting, Reason::Portal), noCore, "", RestartCause::Portal),
       "▲ 连接异常：此网络需要登录"},
      {with(make(State::Connecting, Phase::SigningIn, Reason::Portal), noCore, "", RestartCause::Portal),
       "○ 等待登录网络…"},
      {make(State::Disconnected, Phase::Idle), "○ 未连接"},
      {make(State::Disconnected, Phase::Idle, Reason::GaveUp),
       "○ 已断开：core exited: see core.log"},
      {make(State::Disconnected, Phase::Idle, Reason::StartFailed, "no profile imported yet"),
       "○ 已断开：no profile imported yet"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::StatusText(c.snap), c.want) << runner::Describe(c.snap);
    // The connect item always offers the action opposite to the state.
    EXPECT_EQ(app::ConnectTitle(c.snap), c.snap.status.state == State::Disconnected ? "连接" : "断开连接");
    // "登录网络…" is there exactly while the line says the network wants a sign-in.
    EXPECT_EQ(app::OffersSignIn(c.snap), c.want == "▲ 连接异常：此网络需要登录") << c.want;
  }
  // The leading state marks and spaces are dropped before the name goes in front, however many
  // there are.
  EXPECT_EQ(app::TooltipFor("● ▲○  x"), "Tessevo · x");
}

TEST(ProbeSummary, BeforeAndAfterACycle) {
  const auto now = std::chrono::system_clock::now();
  const std::string before = app::ProbeSummary(runner::Health{}, now);
  // A full match without a newline in the pattern proves that the heading stands alone before the
  // first cycle. The time is checked by its shape only.
  EXPECT_TRUE(RE2::FullMatch(before, "Tessevo 连接走向（\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d）")) << before;

  runner::Health h;
  h.Core = h.CN = true;
  h.At = now;
  const std::string failed = app::ProbeSummary(h, now);
  // Compares what follows the heading, which holds the time. If the newline were missing, npos + 1
  // wraps to 0 and the whole text is compared, so the check still fails and shows it.
  EXPECT_EQ(failed.substr(failed.find('\n') + 1), "最近检测：服务器 ✓　国外(经VPN) ✗　国内(直连) ✓");

  h.Foreign = true;
  h.LatencyMs = 42;
  const std::string good = app::ProbeSummary(h, now);
  EXPECT_EQ(good.substr(good.find('\n') + 1), "最近检测：服务器 ✓　国外(经VPN) ✓　国内(直连) ✓　延迟 42 ms");
}

TEST(RouteReport, WithoutAnyRunHasTheHeadAndTheNoRecordsLine) {
  auto r = runner::Runner::Create({});
  const std::string report = app::RouteReport(*r, "");
  // The full match fixes the blank line and the last newline too. Line ends are plain LF here; the
  // byte order mark and CR LF appear only in the routes.txt the tray writes. The wide parentheses
  // are literal characters, not regex groups.
  EXPECT_TRUE(RE2::FullMatch(report,
                             "Tessevo 连接走向（\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d）\n"
                             "\n走向   次数  网址\n（还没有记录：先打开要检查的网站，再来看）\n"))
      << report;
}

}  // namespace
