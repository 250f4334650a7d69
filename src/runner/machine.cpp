#include "runner/machine.h"

namespace runner {

namespace {

bool current(const Status& s, const Event& e) { return e.run == s.run; }

// A run that is still wanted: its start goes on and its results count.
bool live(const Status& s) { return s.state != State::Disconnected && !s.stopping; }

// Whether a run that loses its core now must hold the traffic until the next one answers: it was
// carrying traffic (its core had answered), or it is already held from an earlier loss. A first
// connect that has not come up yet held nothing back before, so it holds nothing now.
bool holdsOnLoss(const Status& s) { return s.hold || s.phase == Phase::Up || s.phase == Phase::Checking; }

// The run has no core of its own to wait for: a restart is due, or the portal must let go first.
bool waiting(const Status& s) { return s.phase == Phase::Restarting || s.phase == Phase::SigningIn; }

Status disconnected(const Status& s, Reason why, std::string detail) {
  Status n = s;
  n.state = State::Disconnected;
  n.phase = Phase::Idle;
  n.cause = RestartCause::None;
  n.reason = why;
  n.detail = std::move(detail);
  n.stopping = false;
  n.restartPending = false;
  n.restartMissed = false;
  n.relaunch = false;
  n.hold = false;
  return n;
}

// A start that launches nothing and waits (for a way out, or for a portal to let go), and says
// why; its restart is due when the wait ends.
Status waitingStart(const Status& s, RestartCause cause, Reason why, std::string detail) {
  Status n = s;
  n.state = State::Degraded;
  n.phase = Phase::Restarting;
  n.cause = cause;
  n.reason = why;
  n.detail = std::move(detail);
  n.restartPending = true;
  n.restartToken = s.restartToken + 1;
  return n;
}

// A run whose core answers, but that cannot reach anything for a reason that is not the core's.
Status degradedUp(const Status& s, Reason why, std::string detail) {
  Status n = s;
  n.state = State::Degraded;
  n.phase = Phase::Up;
  n.cause = RestartCause::None;
  n.reason = why;
  n.detail = std::move(detail);
  return n;
}

Status newRun(const Status& s) {
  Status n = s;
  n.state = State::Connecting;
  n.phase = Phase::Preparing;
  n.reason = Reason::None;
  n.detail.clear();
  n.run = s.run + 1;
  n.core = false;
  n.stopping = false;
  n.restartPending = false;
  n.restartMissed = false;
  return n;
}

}  // namespace

Decision Decide(const Status& s, const Event& e) {
  Decision d;
  d.next = s;
  Status& n = d.next;
  switch (e.kind) {
    case EventKind::Start: {
      const bool free = s.state == State::Disconnected || (s.phase == Phase::Restarting && !s.core);
      if (!free) {
        d.alreadyRunning = true;
        break;
      }
      d.cancelRestart = s.restartPending;
      n = newRun(s);
      // A start by hand begins a new row of crash restarts; one that takes a pending restart's
      // place carries on its row.
      if (s.state == State::Disconnected) {
        n.attempt = 0;
        n.cause = RestartCause::None;
      }
      d.started = true;
      d.notify = true;
      break;
    }
    case EventKind::RestartDue:
      if (!s.restartPending || e.token != s.restartToken || !waiting(s)) break;
      if (s.core) {
        // The core it replaces outlived the waits for its end: its exit starts the new one.
        n.restartMissed = true;
        break;
      }
      // Whoever carries the restart out first wins: a wait still under way for it ends unused.
      d.cancelRestart = true;
      n = newRun(s);
      d.started = true;
      d.notify = true;
      break;
    case EventKind::Replace:
      // Nothing to restart, or the user's Stop is under way and wins.
      if (!live(s)) break;
      // A network change restarts only a run that is up, and only the run whose cycle asked.
      if (e.cause == RestartCause::Network && (s.phase != Phase::Up || (e.run != 0 && !current(s, e)))) break;
      d.cancelRestart = s.restartPending;
      n.state = State::Connecting;
      n.phase = Phase::Restarting;
      n.cause = e.cause;
      n.reason = Reason::None;
      n.detail.clear();
      n.restartPending = true;
      n.restartToken = s.restartToken + 1;
      n.restartMissed = false;
      n.relaunch = false;  // the exit now leads to the restart
      n.hold = holdsOnLoss(s);
      // A changed setting is a new start as the user sees it, and so the start of a new row of
      // crash restarts, as the Stop and Start it stands for would have been.
      if (e.cause == RestartCause::Settings) n.attempt = 0;
      // The old core ends as if stopped, but its exit leads to the new start, not to Disconnected.
      n.stopping = false;
      d.endCore = s.core;
      d.notify = true;
      break;
    case EventKind::Launched:
      if (!current(s, e) || !live(s) || s.phase != Phase::Preparing || s.core) {
        // Nothing launches after a Stop: a core that came up behind it ends at once.
        d.endCore = true;
        break;
      }
      n.core = true;
      break;
    case EventKind::Ready:
      // A core being ended for its taken port is not the one that answers.
      if (!current(s, e) || !live(s) || !s.core || s.phase != Phase::Preparing || s.relaunch) break;
      n.phase = Phase::Checking;
      n.hold = false;  // the new core carries the traffic from here on
      d.notify = true;
      break;
    case EventKind::PortTaken:
      if (!current(s, e) || !live(s) || s.phase != Phase::Preparing || !s.core || s.relaunch) break;
      d.endCore = true;
      n.relaunch = true;
      break;
    case EventKind::StartFailed:
      if (!current(s, e) || !live(s) || (s.phase != Phase::Preparing && s.phase != Phase::Checking)) break;
      d.endCore = s.core;
      n = s.cause == RestartCause::Crash ? disconnected(s, Reason::GaveUp, "")
                                         : disconnected(s, Reason::StartFailed, e.detail);
      // A core that came up but never answered is being ended; its exit finds the run over.
      n.stopping = s.core;
      n.attempt = 0;
      d.notify = true;
      break;
    case EventKind::ProbeResult:
      if (!current(s, e) || !live(s) || !s.core || (s.phase != Phase::Checking && s.phase != Phase::Up)) break;
      n.state = e.healthy ? State::Connected : State::Degraded;
      n.phase = Phase::Up;
      n.cause = RestartCause::None;
      n.reason = e.healthy ? Reason::None : Reason::Probe;
      n.detail.clear();
      if (e.healthy) n.attempt = 0;
      d.notify = true;
      break;
    case EventKind::NoNetwork:
      if (!current(s, e) || !live(s)) break;
      if (s.phase == Phase::Preparing && !s.core) {
        // A start with no way out launches nothing: it waits for the network, and says so.
        n = waitingStart(s, RestartCause::NoNetwork, Reason::NoNetwork, "");
        d.scheduleRestart = true;
        d.notify = true;
        break;
      }
      if (!s.core || (s.phase != Phase::Up && s.phase != Phase::Checking)) break;
      n = degradedUp(s, Reason::NoNetwork, "");
      d.notify = true;
      break;
    case EventKind::PortalFound:
      if (!current(s, e) || !live(s)) break;
      if (s.phase == Phase::Preparing && !s.core) {
        // A start behind a portal launches nothing: a core could reach nothing but the portal,
        // and would only fail and be reported for it. It waits until the portal lets go.
        n = waitingStart(s, RestartCause::Portal, Reason::Portal, e.detail);
        d.awaitPortal = true;
        d.notify = true;
        break;
      }
      if (!s.core || (s.phase != Phase::Up && s.phase != Phase::Checking)) break;
      // The core stays: the user decides whether to sign in, and a portal that lets go by itself
      // finds the core ready.
      n = degradedUp(s, Reason::Portal, e.detail);
      d.notify = true;
      break;
    case EventKind::SignIn: {
      if (!live(s) || s.reason != Reason::Portal) break;
      const bool up = s.phase == Phase::Up && s.core;
      const bool found = s.phase == Phase::Restarting && s.cause == RestartCause::Portal && !s.core;
      if (!up && !found) break;
      d.cancelRestart = s.restartPending;
      d.endCore = s.core;
      n.state = State::Connecting;
      n.phase = Phase::SigningIn;
      n.cause = RestartCause::Portal;
      n.restartPending = true;
      n.restartToken = s.restartToken + 1;
      n.restartMissed = false;
      // The user lets traffic out for the sign-in: no hold, and the core's end is no crash.
      n.hold = false;
      n.attempt = 0;
      d.awaitPortal = true;
      d.notify = true;
      break;
    }
    case EventKind::CoreExited:
      if (!current(s, e) || !s.core) break;
      n.core = false;
      if (s.state == State::Disconnected) {  // the core of a failed start, ended on purpose
        n.stopping = false;
        break;
      }
      if (s.stopping) {
        n = disconnected(n, Reason::None, "");
        n.attempt = 0;
        d.notify = true;
        break;
      }
      // Ended because its port was taken: the start goes on with another core.
      if (s.relaunch) {
        n.relaunch = false;
        break;
      }
      // A replaced core was meant to end: the Restart that ended it carries out the restart that
      // replaces it. When the core outlived that Restart's waits, the restart found it still
      // there and came too early; its exit carries it out now.
      if (waiting(s) && s.restartPending) {
        d.restartNow = s.restartMissed;
        n.restartMissed = false;
        break;
      }
      // At the session's end the system ends what runs: the run is over, and nothing failed.
      if (s.sessionEnding) {
        n = disconnected(n, Reason::None, "");
        n.attempt = 0;
        d.notify = true;
        break;
      }
      d.unexpectedExit = true;
      if (s.attempt + 1 > kMaxRestarts) {
        n = disconnected(n, Reason::GaveUp, "");
        n.attempt = 0;
        d.notify = true;
        break;
      }
      n.attempt = s.attempt + 1;
      n.hold = holdsOnLoss(s);
      n.state = State::Connecting;
      n.phase = Phase::Restarting;
      n.cause = RestartCause::Crash;
      n.reason = Reason::None;
      n.detail.clear();
      d.cancelRestart = s.restartPending;
      n.restartPending = true;
      n.restartToken = s.restartToken + 1;
      d.scheduleRestart = true;
      d.notify = true;
      break;
    case EventKind::Stop:
      d.cancelRestart = s.restartPending;
      n.restartPending = false;
      n.attempt = 0;
      n.hold = false;  // the user wants no tunnel: the machine is the user's again
      if (s.core) {
        // The state follows once the core has ended: Disconnected then means no core.
        n.stopping = true;
        d.endCore = true;
        break;
      }
      if (s.state != State::Disconnected) {
        n = disconnected(n, Reason::None, "");
        d.notify = true;
      }
      break;
    case EventKind::Abandon:
      if ((e.run != 0 && !current(s, e)) || !live(s)) break;
      // As a failed start: Disconnected with the error at once, a core that runs is ended and its
      // exit finds the run over, nothing stays pending, the traffic is the user's again.
      d.cancelRestart = s.restartPending;
      d.endCore = s.core;
      n = disconnected(s, Reason::StartFailed, e.detail);
      n.stopping = s.core;
      n.attempt = 0;
      d.notify = true;
      break;
    case EventKind::SessionEnding:
      n.sessionEnding = e.ending;
      // A restart would start a core the system is about to end; the run ends instead, as the
      // session does.
      if (!e.ending || !s.restartPending || s.stopping) break;
      d.cancelRestart = true;
      n.restartPending = false;
      n.restartMissed = false;
      n.attempt = 0;
      if (s.core) {
        n.stopping = true;  // the replaced core is ending already; its exit finds the run over
        n.hold = false;
      } else {
        n = disconnected(n, Reason::None, "");
      }
      d.notify = true;
      break;
  }
  d.changed = !(d.next == s);
  return d;
}

std::string Describe(const Status& s) {
  switch (s.state) {
    case State::Disconnected:
      if (s.reason == Reason::None) return "disconnected";
      if (s.reason == Reason::GaveUp) return "core exited: see core.log";
      return s.detail;
    case State::Connecting:
      switch (s.phase) {
        case Phase::Checking:
          return "checking";
        case Phase::Restarting:
          if (s.cause == RestartCause::Crash) {
            return "reconnecting (" + std::to_string(s.attempt) + "/" + std::to_string(kMaxRestarts) + ")";
          }
          return s.cause == RestartCause::Network ? "reconnecting after a network change" : "restarting";
        case Phase::SigningIn:
          return "signing in to the network's portal";
        default:
          return "starting";
      }
    case State::Connected:
      return "connected";
    case State::Degraded:
      if (s.phase == Phase::Restarting) {
        return s.cause == RestartCause::Portal ? "behind a portal: waiting for a sign-in" : "no network: waiting for one";
      }
      if (s.reason == Reason::Portal) return "degraded: behind a portal";
      return s.reason == Reason::NoNetwork ? "degraded: no network" : "degraded";
  }
  return "";
}

}  // namespace runner
