// The run's state machine, walked at random: a world that behaves as the supervisor and the core
// do (cores that come up late, crash, or take their time to end; probe results of old runs that
// arrive late; restart timers that fire after they were cancelled; starts that find no way out)
// feeds it events, and after every step the rules a user relies on must hold: among them that
// the traffic is held exactly while a run that carried it has no core that answers, that a core's
// exit while the user's session ends is never taken for a crash, that events the table calls
// stale change nothing, and that no state is left that no event can leave. A failing walk prints
// its seed and its last steps; HALVARN_MACHINE_SEED and HALVARN_MACHINE_STEPS replay one
// (bench/machine-walk runs long walks).
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "app/status_text.h"
#include "runner/machine.h"

namespace {

using runner::Decide;
using runner::Decision;
using runner::Event;
using runner::EventKind;
using runner::Phase;
using runner::RestartCause;
using runner::State;
using runner::Status;

struct Core {
  bool ending = false;  // asked to end; its exit is yet to come
};

// What the supervisor and the cores do around the machine.
class World {
 public:
  explicit World(uint64_t seed) : rng(seed) {}

  // One random event, fed to the machine and carried out; "" when the rules held.
  std::string step() {
    const Event e = pick();
    const Status before = s;
    const Decision d = Decide(s, e);
    s = d.next;
    apply(e, before, d);
    trace.push_back(name(e) + " -> " + runner::Describe(s) + (d.endCore ? " [end core]" : "") +
                    (d.scheduleRestart ? " [restart due]" : ""));
    if (trace.size() > 12) trace.pop_front();
    return check(e, before, d);
  }

  std::string lastSteps() const {
    std::string out;
    for (const std::string& t : trace) out += "  " + t + "\n";
    return out;
  }

  uint64_t events = 0;
  std::map<EventKind, int> seen;
  int portalSteps = 0;  // steps that ended behind a portal: found, waited on or signed into

 private:
  // Mostly what the supervisor and the core would do next in the current state, so that walks
  // get deep (four crashes in a row, a restart during a restart); now and then a user's action;
  // now and then something late or out of turn.
  Event pick() {
    ++events;
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    if (roll < 10) return user();
    if (roll < 25) return noise();
    if (auto e = likely()) return *e;
    return noise();
  }

  Event user() {
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0:
        return {.kind = EventKind::Start};
      case 1:
        return {.kind = EventKind::Stop};
      case 2:  // "登录网络…", shown or not
        return {.kind = EventKind::SignIn};
      case 3:  // a mode change, an import or a bypass edit
        return {.kind = EventKind::Replace, .cause = RestartCause::Settings};
      default:  // a log-off begins, or is cancelled
        return {.kind = EventKind::SessionEnding, .ending = coin(2)};
    }
  }

  std::optional<Event> likely() {
    const uint64_t cur = s.run;
    // A core that was asked to end does so.
    for (auto it = cores.begin(); it != cores.end(); ++it) {
      if (it->second.ending && coin(2)) return exited(it);
    }
    if (s.state == State::Disconnected || s.stopping) return std::nullopt;
    const bool hasCore = cores.count(cur) > 0;
    // A portal shown is soon signed into.
    if (s.state == State::Degraded && s.reason == runner::Reason::Portal && coin(3)) return Event{.kind = EventKind::SignIn};
    switch (s.phase) {
      case Phase::Preparing:
        if (!hasCore) {
          if (coin(8)) return Event{.kind = EventKind::StartFailed, .run = cur, .detail = "boom"};
          if (coin(10)) return Event{.kind = EventKind::NoNetwork, .run = cur};  // no way out: nothing launches
          if (coin(10)) return portalFound(cur);  // behind a portal: nothing launches
          return Event{.kind = EventKind::Launched, .run = cur};
        }
        if (coin(3)) return exited(cores.find(cur));  // the core dies before it answers
        if (coin(8)) return Event{.kind = EventKind::StartFailed, .run = cur, .detail = "no answer"};
        if (coin(8)) return Event{.kind = EventKind::PortTaken, .run = cur};  // another program has its port
        return Event{.kind = EventKind::Ready, .run = cur};
      case Phase::Checking:
        if (coin(4) && hasCore) return exited(cores.find(cur));
        if (coin(10)) return Event{.kind = EventKind::NoNetwork, .run = cur};
        if (coin(10)) return portalFound(cur);
        return Event{.kind = EventKind::ProbeResult, .run = cur, .healthy = !coin(3)};
      case Phase::Up:
        switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
          case 0:
            if (hasCore) return exited(cores.find(cur));
            break;
          case 1:
            return Event{.kind = EventKind::NoNetwork, .run = cur};
          case 2:
            return Event{.kind = EventKind::Replace, .run = cur, .cause = RestartCause::Network};
          case 3:
            return portalFound(cur);
          default:
            return Event{.kind = EventKind::ProbeResult, .run = cur, .healthy = !coin(3)};
        }
        return std::nullopt;
      case Phase::Restarting:
      case Phase::SigningIn:
        // The pending restart's time comes (or Restart starts the new core once the old is gone),
        // or the portal lets go.
        if (timer && !hasCore) return Event{.kind = EventKind::RestartDue, .token = *timer};
        return std::nullopt;
      case Phase::Idle:
        break;
    }
    return std::nullopt;
  }

  Event noise() {
    const uint64_t cur = s.run;
    const uint64_t old = cur > 1 ? std::uniform_int_distribution<uint64_t>(1, cur - 1)(rng) : 0;
    const uint64_t run = coin(2) ? old : cur;
    for (;;) {
      switch (std::uniform_int_distribution<int>(0, 12)(rng)) {
        case 0:
          if (cores.count(run)) continue;  // a run launches one core at most
          return {.kind = EventKind::Launched, .run = run};
        case 1:
          return {.kind = EventKind::Ready, .run = run};
        case 2:
          return {.kind = EventKind::StartFailed, .run = run, .detail = "late"};
        case 3:
          return {.kind = EventKind::ProbeResult, .run = run, .healthy = coin(2)};
        case 4:
          return {.kind = EventKind::NoNetwork, .run = run};
        case 5:
          return {.kind = EventKind::Replace, .run = run, .cause = RestartCause::Network};
        case 6:  // a core ends on its own, whatever it was doing
          if (cores.empty()) continue;
          return exited(std::next(cores.begin(), std::uniform_int_distribution<long>(0, cores.size() - 1)(rng)));
        case 7:  // a timer that was cancelled or replaced fires all the same
          return {.kind = EventKind::RestartDue, .token = s.restartToken > 0 ? s.restartToken - 1 : 0};
        case 8:  // the pending restart's time comes early, also before a replaced core is gone
          return {.kind = EventKind::RestartDue, .token = s.restartToken};
        case 9:  // no task could start, or one failed
          return {.kind = EventKind::Abandon, .run = coin(3) ? 0 : run, .detail = "no task"};
        case 10:  // a squatter seen late, or by a start that is over
          return {.kind = EventKind::PortTaken, .run = run};
        case 11:  // a portal probe of some run, late or not
          return portalFound(run);
        case 12:  // a sign-in clicked from a menu that was already out of date
          return {.kind = EventKind::SignIn};
      }
    }
  }

  static Event portalFound(uint64_t run) {
    return {.kind = EventKind::PortalFound, .run = run, .detail = "http://portal.test/login"};
  }

  Event exited(std::map<uint64_t, Core>::iterator it) {
    const uint64_t run = it->first;
    cores.erase(it);
    return {.kind = EventKind::CoreExited, .run = run};
  }

  void apply(const Event& e, const Status& before, const Decision& d) {
    ++seen[e.kind];
    portalSteps += s.reason == runner::Reason::Portal || s.phase == Phase::SigningIn;
    if (e.kind == EventKind::Launched) {
      cores[e.run].ending = d.endCore;
    } else if (d.endCore) {
      if (auto it = cores.find(before.run); it != cores.end()) it->second.ending = true;
    }
    if (d.cancelRestart) timer.reset();
    if (d.scheduleRestart || d.awaitPortal) timer = d.next.restartToken;
    // The replaced core's exit carries out the restart its Restart may have found stale.
    if (d.restartNow) timer = d.next.restartToken;
    // A Replace carries out its own restart once the old core has gone (the supervisor waits).
    if (e.kind == EventKind::Replace && d.changed) timer = d.next.restartToken;
    if (e.kind == EventKind::RestartDue && timer && e.token == *timer) timer.reset();  // it fired
    if (d.started) timer.reset();
    // The user's Stop holds until the user's next Start.
    if (e.kind == EventKind::Stop) stopped = true;
    if (e.kind == EventKind::Start && d.started) stopped = false;
    // The runs since the user's start carry traffic once one of their cores has answered.
    if (s.state == State::Disconnected || s.stopping) carried = false;
    if (s.phase == Phase::Checking || s.phase == Phase::Up) carried = true;
    // Signing in lets the traffic out by the user's choice: the next core's start holds nothing.
    if (e.kind == EventKind::SignIn && d.changed) carried = false;
  }

  std::string check(const Event& e, const Status& before, const Decision& d) const {
    std::ostringstream why;
    int running = 0;  // cores alive and not being ended
    for (const auto& [run, core] : cores) {
      if (!core.ending) ++running;
    }
    // A core that a Stop is ending still runs until its exit comes; the status follows then.
    const bool liveCore = s.core && cores.count(s.run);
    // A replaced core on its way out: its exit carries out the pending restart.
    const bool endingCore = s.core && cores.count(s.run) && cores.at(s.run).ending;
    const bool waitingForNetwork = s.phase == Phase::Restarting && s.cause == RestartCause::NoNetwork;
    const bool waitingForPortal = s.phase == Phase::Restarting && s.cause == RestartCause::Portal;
    const bool signingIn = s.phase == Phase::SigningIn;
    if (s.stopping) {
      // The status stays until the exit of the core that the Stop is ending; then it is Disconnected.
      if (!(s.core && cores.count(s.run) && cores.at(s.run).ending) || s.restartPending || timer) {
        why << "a stop that is not ending the current core, or a restart still pending";
      }
    } else if ((s.state == State::Connected || s.state == State::Degraded) && !(liveCore && s.phase == Phase::Up) &&
               !waitingForNetwork && !waitingForPortal) {
      why << "connected or degraded without a live core of the current run";
    } else if (waitingForNetwork && (s.core || s.reason != runner::Reason::NoNetwork)) {
      why << "waiting for the network with a core, or without saying so";
    } else if (waitingForPortal && (s.core || s.reason != runner::Reason::Portal || s.state != State::Degraded)) {
      why << "waiting behind a portal with a core, or without saying so";
    } else if (signingIn && (s.hold || s.reason != runner::Reason::Portal || (s.core && !endingCore))) {
      why << "signing in with the traffic held, a core that runs on, or without a portal";
    } else if (e.kind == EventKind::SignIn && d.changed && (s.attempt != 0 || !signingIn || d.next.detail.empty())) {
      why << "a sign-in that kept the crash count, waits for nothing, or lost the sign-in address";
    } else if (s.state == State::Degraded && s.reason == runner::Reason::Portal && !s.stopping &&
               !Decide(s, Event{.kind = EventKind::SignIn}).changed) {
      why << "a portal shown that cannot be signed into";
    } else if ((s.phase == Phase::Restarting || signingIn) &&
               !(s.restartPending && ((timer && *timer == s.restartToken) || endingCore))) {
      why << "reconnecting without exactly one pending restart";
    } else if (s.hold != (carried && !s.stopping && s.state != State::Disconnected &&
                          (s.phase == Phase::Preparing || s.phase == Phase::Restarting))) {
      why << (s.hold ? "traffic held while nothing is to be held" : "a run that carried traffic lost its core unheld");
    } else if (before.sessionEnding && e.kind == EventKind::CoreExited &&
               (d.unexpectedExit || d.scheduleRestart)) {
      why << "a core's exit while the session ends was taken for a crash";
    } else if (s.sessionEnding && s.restartPending && s.cause == RestartCause::Crash) {
      why << "a crash restart pending while the session ends";
    } else if (e.kind == EventKind::SessionEnding && s.sessionEnding != e.ending) {
      why << "the session's end was not noted";
    } else if (e.kind == EventKind::Replace && e.cause == RestartCause::Network && d.changed &&
               before.phase != Phase::Up) {
      why << "a network restart of a run that was not up";
    } else if (e.kind == EventKind::Replace && e.cause == RestartCause::Settings && d.changed &&
               s.attempt != 0) {
      why << "a settings restart kept the crash count";
    } else if (s.state == State::Disconnected && (running > 0 || s.restartPending || timer)) {
      why << "not connected with a core or a pending restart";
    } else if (running > 1) {
      why << "two cores";
    } else if (e.kind == EventKind::CoreExited && before.relaunch && !before.stopping && s.attempt != before.attempt) {
      why << "a core ended for its taken port counted as a crash";
    } else if (s.relaunch && !s.stopping && !(s.phase == Phase::Preparing && endingCore)) {
      why << "a relaunch without its core being ended in a start";
    } else if (s.attempt > runner::kMaxRestarts) {
      why << "more than " << runner::kMaxRestarts << " restarts in a row";
    } else if (e.kind == EventKind::Launched && !d.endCore &&
               (before.state == State::Disconnected || before.stopping || e.run != before.run)) {
      why << "a core launched after a stop or for an old run";
    } else if (stopped && (s.restartPending || timer || (d.started && e.kind != EventKind::Start))) {
      why << "a restart after the user's Stop";
    } else if (d.changed && stale(e, before)) {
      why << "an event of an older run (or an old restart) changed the status";
    } else if (d.changed && !awaited(e, before)) {
      why << "an event the state does not wait for changed the status";
    } else if (s.state != State::Disconnected && !leavable(s)) {
      why << "a state that no event leaves";
    } else if (s.core ? !cores.count(s.run) : cores.count(s.run) && !cores.at(s.run).ending) {
      why << "the status and the world disagree on the current core";
    } else {
      runner::Snapshot snap;
      snap.status = s;
      const std::string title = app::ConnectTitle(snap);
      if (title != (s.state == State::Disconnected ? "连接" : "断开连接")) why << "the connect item offers " << title;
      if (app::StatusText(snap).empty()) why << "no status line";
    }
    return why.str();
  }

  // Whether the state before the event waits for it at all, as the table in machine.h says.
  static bool awaited(const Event& e, const Status& before) {
    switch (e.kind) {
      case EventKind::Ready:
        return before.phase == Phase::Preparing && before.core && !before.relaunch;
      case EventKind::ProbeResult:
        return before.core && (before.phase == Phase::Checking || before.phase == Phase::Up);
      case EventKind::NoNetwork:
      case EventKind::PortalFound:
        return (before.phase == Phase::Preparing && !before.core) ||
               (before.core && (before.phase == Phase::Checking || before.phase == Phase::Up));
      case EventKind::SignIn:
        return before.reason == runner::Reason::Portal &&
               ((before.phase == Phase::Up && before.core) ||
                (before.phase == Phase::Restarting && before.cause == RestartCause::Portal && !before.core));
      case EventKind::RestartDue:
        return before.phase == Phase::Restarting || before.phase == Phase::SigningIn;
      case EventKind::StartFailed:
        return before.phase == Phase::Preparing || before.phase == Phase::Checking;
      case EventKind::PortTaken:
        return before.phase == Phase::Preparing && before.core && !before.relaunch;
      default:
        return true;
    }
  }

  // Some event of the world's leads on: the core the state waits for is there or coming, or so
  // is the restart it waits for.
  bool leavable(const Status& st) const {
    if (st.stopping) return st.core && cores.count(st.run) && cores.at(st.run).ending;
    switch (st.phase) {
      case Phase::Restarting:
      case Phase::SigningIn:
        // A replaced core that is still ending leads on by its exit; otherwise the timer does.
        return timer.has_value() || (st.core && cores.count(st.run) && cores.at(st.run).ending);
      case Phase::Preparing:
      case Phase::Checking:
      case Phase::Up:
        return true;  // the start goes on or fails; the checks go on
      case Phase::Idle:
        return false;
    }
    return false;
  }

  // Events that name a run other than the current one, or a restart other than the pending one.
  static bool stale(const Event& e, const Status& before) {
    switch (e.kind) {
      case EventKind::Start:
      case EventKind::Stop:
      case EventKind::SessionEnding:
      case EventKind::SignIn:
        return false;
      case EventKind::Replace:
      case EventKind::Abandon:
        return e.run != 0 && e.run != before.run;
      case EventKind::RestartDue:
        return e.token != before.restartToken;
      default:
        return e.run != before.run;
    }
  }

  static std::string name(const Event& e) {
    static const char* const names[] = {"Start",       "RestartDue",  "Replace",     "Launched",   "Ready",
                                        "StartFailed", "PortTaken",   "ProbeResult", "NoNetwork",  "CoreExited",
                                        "Stop",        "Abandon",     "SessionEnding", "PortalFound", "SignIn"};
    std::string out = names[static_cast<int>(e.kind)];
    if (e.kind == EventKind::SessionEnding) return out + (e.ending ? " (ends)" : " (goes on)");
    if (e.kind != EventKind::Start && e.kind != EventKind::Stop && e.kind != EventKind::SignIn) out += "(run " + std::to_string(e.run) + ")";
    if (e.kind == EventKind::RestartDue) out += "(token " + std::to_string(e.token) + ")";
    if (e.kind == EventKind::ProbeResult) out += e.healthy ? " healthy" : " failing";
    if (e.kind == EventKind::Replace) out += e.cause == RestartCause::Network ? " network" : " settings";
    return out;
  }

  bool coin(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng) == 0; }

  std::mt19937_64 rng;
  Status s;
  std::map<uint64_t, Core> cores;  // by run
  std::optional<uint64_t> timer;   // the token of the restart that is due next
  bool stopped = false;            // the user's last word was Stop
  bool carried = false;            // a core of the runs since the user's start has answered
  std::deque<std::string> trace;
};

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(Machine, RandomWalksKeepEveryRule) {
  const uint64_t firstSeed = envNumber("HALVARN_MACHINE_SEED", 1);
  const uint64_t seeds = std::getenv("HALVARN_MACHINE_SEED") != nullptr ? 1 : envNumber("HALVARN_MACHINE_SEEDS", 40);
  const uint64_t steps = envNumber("HALVARN_MACHINE_STEPS", 5000);
  uint64_t total = 0;
  std::map<EventKind, int> seen;
  int portalSteps = 0;
  for (uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
    World w(seed);
    for (uint64_t i = 0; i < steps; ++i) {
      const std::string broken = w.step();
      ASSERT_EQ(broken, "") << "seed " << seed << ", step " << i
                            << " (replay: HALVARN_MACHINE_SEED=" << seed << " HALVARN_MACHINE_STEPS=" << i + 1
                            << "); the last steps:\n"
                            << w.lastSteps();
    }
    total += w.events;
    for (const auto& [kind, n] : w.seen) seen[kind] += n;
    portalSteps += w.portalSteps;
  }
  EXPECT_GT(portalSteps, 1000) << "the walks hardly went behind a portal";
  // Every kind of event was met many times, so the rules were tried against each.
  for (int k = 0; k <= static_cast<int>(EventKind::SignIn); ++k) EXPECT_GT(seen[static_cast<EventKind>(k)], 100) << k;
  std::printf("%llu events over %llu walks\n", static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(seeds));
}

}  // namespace
