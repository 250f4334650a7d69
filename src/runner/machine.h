// A run's life as one state machine: the typed status of the runner, the events that change it,
// and Decide, the one function that says what each event does. Decide is pure: the supervisor
// calls it under its lock, stores what it returns and carries out the effects after the lock is
// released, so every transition is decided in one place, against the status as it is, and a test
// can walk the machine without a core or a clock.
//
// What each event does in each state. "Stale": the event names another run (or another restart
// than the pending one), or the state no longer waits for it; it is dropped and changes nothing.
// "Stopping": a Stop is ending the core; the status stays until the exit, which leads to
// Disconnected, and in the meantime nothing but that exit and another Stop changes it.
//
//   event        | Disconnected       | Preparing          | Checking           | Restarting           | Connected/Degraded
//   -------------+--------------------+--------------------+--------------------+----------------------+--------------------
//   Start        | new run: Preparing | already running: nothing (starts are serialised)               | already running
//                |                    |                    |                    | without a core: new  |
//                |                    |                    |                    | run, pending restart |
//                |                    |                    |                    | cancelled            |
//   Stop         | nothing            | with a core: Stopping, the core ends; without: Disconnected at once. Any pending
//                |                    | restart is cancelled, the crash count reset, the hold ended
//   Replace      | nothing            | the core (if any) ends; Restarting with the cause; one restart pending (a
//   (settings)   |                    | pending one is replaced); the crash count reset. The replaced core's exit
//                |                    | changes nothing, unless its restart came too early (below)
//   Replace      | nothing            | stale              | stale              | stale                | as settings, for
//   (network)    |                    |                    |                    |                      | the run that asked;
//                |                    |                    |                    |                      | the count stays
//   RestartDue   | stale              | stale              | stale              | its token, no core:  | stale
//                |                    |                    |                    | new run: Preparing;  |
//                |                    |                    |                    | its token while the  |
//                |                    |                    |                    | replaced core lives: |
//                |                    |                    |                    | missed, that core's  |
//                |                    |                    |                    | exit carries it out  |
//   Launched     | the core ends      | the run's core     | the core ends      | the core ends        | the core ends
//   Ready        | stale              | Checking; the hold | stale              | stale                | stale
//                |                    | ends (stale while  |                    |                      |
//                |                    | the core is ended  |                    |                      |
//                |                    | for its port)      |                    |                      |
//   StartFailed  | stale              | Disconnected with the error (given up, when the start was a   | stale
//                |                    | crash restart's); a core that came up is ended               |
//   PortTaken    | stale              | with a core: the   | stale              | stale                | stale
//                |                    | core ends, and its |                    |                      |
//                |                    | exit is no crash;  |                    |                      |
//                |                    | Preparing stays    |                    |                      |
//                |                    | for a new launch   |                    |                      |
//   ProbeResult  | stale              | stale              | Connected or Degraded: the last cycle's result               |
//                |                    |                    | (Restarting: stale) ; a healthy one resets the crash count   |
//   NoNetwork    | stale              | no core yet:       | Degraded: no       | stale                | Degraded: no network
//                |                    | Degraded: no       | network            |                      |
//                |                    | network, Restarting|                    |                      |
//                |                    | until a way out    |                    |                      |
//   PortalFound  | stale              | no core yet:       | Degraded: portal,  | stale                | Degraded: portal;
//                |                    | Degraded: portal,  | the core stays     |                      | the core stays
//                |                    | Restarting until   |                    |                      |
//                |                    | the portal lets go |                    |                      |
//   SignIn       | nothing            | nothing            | nothing            | behind a portal:     | behind a portal:
//                |                    |                    |                    | SigningIn            | SigningIn, the core
//                |                    |                    |                    |                      | ends
//   CoreExited   | nothing (a failed  | Stopping: Disconnected. A replaced core: nothing (or its missed restart now).
//                | start's core)      | Otherwise a crash: attempt n+1; Restarting with a restart due after n+1
//                |                    | pauses, or past kMaxRestarts Disconnected, given up. A core ended for
//                |                    | its taken port (Preparing): nothing, the start launches another
//   Abandon      | nothing            | Disconnected with the error, as a failed start, from every phase; nothing
//                |                    | stays pending
//   Session      | marks the session as ending (or, when a log-off was cancelled, as going on). While it ends, a
//   Ending       | core's exit is expected: Disconnected, no report, no reconnect (the crash column above does not
//                | apply), and a pending restart is cancelled: without a core Disconnected at once, with a replaced
//                | core still ending as Stopping. Starts and a running core go on: the log-off may be cancelled
//
// The hold (Status::hold) is a column of its own: it is set when a run that carried traffic (its
// core had answered: Checking or Up) loses its core by a crash or a Replace, stays through the
// restarts and waits that follow, and is cleared by Ready of the next core, by Stop, and by every
// way to Disconnected (giving up included). A first connect from Disconnected sets none.
//
// While a start waits for a way out (Degraded, NoNetwork, Phase::Restarting with the cause
// NoNetwork) nothing is launched; its restart is due after healthIntervalNoNetwork, or at once
// when the network settles after a change.
//
// A portal (a network that wants a sign-in on a web page before it lets anything through) is
// found by the portal probe, which goes around the tunnel. While only found, the user sees it
// and nothing else changes: a core that runs keeps running, a start waits without one. SignIn is
// the user's choice to let traffic out for the sign-in: the core ends, no hold is kept (the
// browser must reach the portal), no crash restart is spent, and the run waits in SigningIn
// (a column of its own: SigningIn takes RestartDue, Stop, Replace (settings) and Abandon as
// Restarting does, and every other event is stale) until the portal probe answers as an open
// network does; its RestartDue then starts the core again. Both waits are the pending restart:
// awaitPortal says it comes when the portal has let go, not after a delay.
//
// A run's number is fresh for every start, so the events of an ended run are stale, and only the
// run's own core makes it Connected or Degraded.
#pragma once

#include <cstdint>
#include <string>

namespace runner {

inline constexpr int kMaxRestarts = 3;  // crash restarts in a row before the runner gives up

enum class State : int {
  Disconnected = 0,  // no core process; the initial state
  Connecting = 1,    // a core is being prepared, launched or checked, or a restart is pending
  Connected = 2,     // the last applied probe found the core and the foreign path working
  Degraded = 3,      // the core runs, but the last applied probe found a failing path
};

// Where within its state a run is.
enum class Phase : uint8_t {
  Idle,        // Disconnected
  Preparing,   // configuration, launch, and the wait until the core answers
  Checking,    // the core answers; the first health cycle runs
  Restarting,  // the core has ended or is being replaced, and a new one is due
  SigningIn,   // the user signs in to the network's portal: no core, no hold, until it lets go
  Up,          // Connected or Degraded: the health loop runs
};

// Why a restart is due.
enum class RestartCause : uint8_t {
  None,
  Crash,     // the core ended on its own
  Network,   // the network changed under a core that can no longer reach its server
  Settings,  // the user changed what the core runs with (a mode, a profile, the bypass list)
  NoNetwork,  // the machine has no way out: the start waits until it has one again
  Portal,     // the network wants a sign-in first: the start waits until it lets go
};

// Why the status is what it is, beyond its state.
enum class Reason : uint8_t {
  None,         // nothing went wrong, or the user stopped
  StartFailed,  // detail: the error
  GaveUp,       // the core kept ending on its own (or its restart failed); core.log says why
  Probe,        // the last health cycle found a failing path; the health says which
  NoNetwork,    // no way out at all, tunnel aside
  Portal,       // the network wants a sign-in on its own page first; detail: the sign-in address
};

struct Status {
  State state = State::Disconnected;
  Phase phase = Phase::Idle;
  RestartCause cause = RestartCause::None;  // while Restarting, and through the start it leads to
  Reason reason = Reason::None;
  std::string detail;  // the error behind StartFailed, the sign-in address behind Portal

  uint64_t run = 0;      // the current run; every start gets a new number
  int attempt = 0;       // crash restarts in a row, at most kMaxRestarts
  bool core = false;     // the current run's core is alive
  bool stopping = false;  // a Stop is ending the current run's core
  bool restartPending = false;
  uint64_t restartToken = 0;  // names the pending restart; a new one replaces it
  // Traffic is held: a run that was carrying traffic has lost its core, and nothing may leave the
  // machine around the tunnel until the next core of the run answers with its routes in place,
  // the runner gives up, or the user stops. The supervisor keeps exactly one hold while this is
  // set and none otherwise.
  bool hold = false;
  // The pending restart's time came while the core it replaces was still ending: that core's exit
  // carries the restart out instead.
  bool restartMissed = false;
  // The user's session is ending (log-off, shut-down): the system may end the core at any moment,
  // and that is no crash.
  bool sessionEnding = false;
  // Another program took a port of the current core, which is being ended for it: its exit is no
  // crash, and the start launches another core on new ports.
  bool relaunch = false;

  bool operator==(const Status&) const = default;
};

enum class EventKind : uint8_t {
  Start,        // the user (or start-up) asks for a run
  RestartDue,   // a pending restart's time has come
  Replace,      // restart the run with what has been set since, or after a network change
  Launched,     // a core process of the run exists
  Ready,        // the run's core answers on its API
  StartFailed,  // the run could not start; detail says why
  PortTaken,    // another program listens on a port of the run's core, which cannot come up
  ProbeResult,  // a health cycle of the run ended: healthy or not
  NoNetwork,    // a health cycle of the run found no way out
  CoreExited,   // the run's core process ended
  Stop,         // the user (or the end of the client) asks for no run
  Abandon,      // the runner cannot go on with the run (no task could start, one failed); detail says why
  SessionEnding,  // the user's session is ending (ending), or goes on after all (!ending)
  PortalFound,  // the portal probe found the run's network behind a portal; detail: the sign-in address
  SignIn,       // the user chose to sign in to the portal
};

struct Event {
  EventKind kind;
  uint64_t run = 0;    // the run the event concerns; unused by Start, Stop and Replace
  bool healthy = false;  // ProbeResult
  uint64_t token = 0;  // RestartDue: the restart it carries out
  RestartCause cause = RestartCause::Settings;  // Replace
  std::string detail;  // StartFailed, PortalFound
  bool ending = true;  // SessionEnding
};

// What the supervisor does once the decision is stored.
struct Decision {
  Status next;
  bool changed = false;       // next differs from the status before
  bool notify = false;        // the user's view changed: publish a snapshot
  bool started = false;       // Start, RestartDue: a new run begins (next.run)
  bool alreadyRunning = false;  // Start: a live core is there already
  bool endCore = false;       // end the event's core (Launched) or the current run's core
  bool cancelRestart = false;  // the pending restart's wait must end unused
  bool scheduleRestart = false;  // wait restartDelay * next.attempt (offline: until a way out), then RestartDue
  bool awaitPortal = false;   // probe for the portal until it lets go, then RestartDue(next.restartToken)
  bool restartNow = false;    // CoreExited of a replaced core whose restart came too early (restartMissed):
                              // RestartDue(next.restartToken) at once
  bool unexpectedExit = false;  // CoreExited: the core ended on its own; worth a report
};

Decision Decide(const Status& now, const Event& e);

// A short English description of a status, for logs and tests; never shown in the tray.
std::string Describe(const Status& s);

}  // namespace runner
