#include "runner/supervisor.h"

#include <cstring>

#include "base/files.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "platform/process.h"
#include "report/reporter.h"
#include "report/scrub.h"
#include "runner/output_ring.h"
#include "runner/prober.h"

namespace runner {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;

const char* const kNotStarted = "core did not start; see core.log";
const char* const kStoppedWhileChecking = "core stopped while checking";
const char* const kNoTask = "could not start a task";
const char* const kPortTaken = "core did not start: port taken by another program";
constexpr int kPortTries = 3;  // launches of one start on new ports while other programs take them

std::string absolute(const std::string& path) { return base::AbsolutePath(path); }

}  // namespace

// Everything of one launched core. Start, Stop, the output pump and the exit watcher each hold a
// reference, so clearing the supervisor's registration never ends an object another task still
// uses.
struct Run {
  Run(uint64_t i, std::shared_ptr<platform::Process> p, std::unique_ptr<base::OutputFile> l, size_t ringLines)
      : id(i), process(std::move(p)), log(std::move(l)), ring(ringLines) {}

  const uint64_t id;  // the run's number in the status

  std::shared_ptr<platform::Process> process;
  std::unique_ptr<base::OutputFile> log;  // may be empty: the run goes on without core.log
  OutputRing ring;
  // Closed by the exit watcher when the core has ended: the run's route poller and health loop
  // end, and a Start still waiting for this core stops waiting.
  std::shared_ptr<base::StopSignal> stop = std::make_shared<base::StopSignal>();
  base::StopSignal outputDone;  // the pump has reached the end of the output
  base::StopSignal finished;    // the exit watcher has handled the end and set the state
  bool stopAsked = false;       // the supervisor ended it on purpose; guarded by its mu

  // The run's own tasks, so that Stop can make sure none outlives it.
  std::mutex tasksMu;
  std::condition_variable tasksIdle;
  int liveTasks = 0;

  void taskStarted() {
    std::lock_guard lock(tasksMu);
    ++liveTasks;
  }
  void taskEnded() {
    std::lock_guard lock(tasksMu);
    --liveTasks;
    tasksIdle.notify_all();
  }
  bool waitTasks(std::chrono::milliseconds deadline) {
    std::unique_lock lock(tasksMu);
    return tasksIdle.wait_for(lock, deadline, [this] { return liveTasks == 0; });
  }
};

namespace {

// Starts fn as a task of the run, counted both by the run and by the runner's task group. An
// exception that escapes fn goes to failed, so the run can be ended rather than left waiting for
// what the task would have done. False when no thread could be made (fn did not run).
bool spawn(base::TaskGroup& group, const std::shared_ptr<Run>& run, std::function<void()> fn,
           std::function<void(const std::string&)> failed) {
  run->taskStarted();
  struct Done {
    Run& run;
    ~Done() { run.taskEnded(); }
  };
  if (!group.Go([run, fn = std::move(fn), failed = std::move(failed)] {
        Done done{*run};
        try {
          fn();
        } catch (const std::exception& e) {
          failed(std::string("a task of the run failed: ") + e.what());
        } catch (...) {
          failed("a task of the run failed");
        }
      })) {
    run->taskEnded();
    return false;
  }
  return true;
}

}  // namespace

Supervisor::Supervisor(const RunConfig& c, Prober& p, base::TaskGroup& t) : cfg(c), prober(p), tasks(t) {}

void Supervisor::Listen(std::function<void(const runner::Snapshot&)> l) {
  std::lock_guard order(notifyMu);
  listener = std::move(l);
}

void Supervisor::SetMode(std::string m) {
  std::lock_guard lock(mu);
  mode = std::move(m);
}

std::string Supervisor::Mode() const {
  std::lock_guard lock(mu);
  return mode;
}

void Supervisor::SetBypassProcess(std::vector<std::string> names) {
  std::lock_guard lock(mu);
  bypass = std::move(names);
}

std::vector<std::string> Supervisor::BypassProcess() const {
  std::lock_guard lock(mu);
  return bypass;
}

Status Supervisor::Status() const {
  std::lock_guard lock(mu);
  return status;
}

Snapshot Supervisor::Snapshot() const {
  std::lock_guard lock(mu);
  return {status, health, mode};
}

Health Supervisor::Health() const {
  std::lock_guard lock(mu);
  return health;
}

RunParams Supervisor::Params() const {
  std::lock_guard lock(mu);
  return params;
}

std::vector<Route> Supervisor::Routes() const {
  std::shared_ptr<RouteLog> log;
  {
    std::lock_guard lock(mu);
    log = routes;
  }
  return log ? log->Routes() : std::vector<Route>{};
}

Decision Supervisor::PostProbe(uint64_t run, const runner::Health& h) {
  return post(Event{.kind = EventKind::ProbeResult, .run = run, .healthy = h.Healthy()},
              [&](const Decision& decided) {
                if (decided.notify) health = h;
              })
      .decision;
}

// The one hold follows the status: taken when the machine says a run that carried traffic has
// lost its core, ended when it says the next core carries it or the run is over. Posts are
// serialised by notifyMu, so the status read here is the newest, and a hold is never taken twice.
void Supervisor::followHold() {
  bool want;
  {
    std::lock_guard lock(mu);
    want = status.hold;
  }
  // Once per window: a hold the system refused is not asked for again at every later event.
  if (want == holdOn) return;
  holdOn = want;
  if (!want) {
    hold.reset();
    return;
  }
  // Without an adapter there is no gap to close: proxy-only runs carry only what asks for them.
  if (cfg.NoTUN || !cfg.holdTraffic) return;
  auto held = cfg.holdTraffic(kAdapterName);
  if (held) {
    hold = std::move(*held);
  } else if (!held.error().Is(base::ErrorKind::NotSupported)) {
    prober.Report("other", held.error().Message());  // the run goes on: a gap beats no tunnel
  }
}

Supervisor::Posted Supervisor::post(const Event& e, const std::function<void(const Decision&)>& atLock,
                            const std::shared_ptr<Run>& eventRun) {
  std::lock_guard order(notifyMu);
  Posted out;
  std::shared_ptr<base::StopSignal> cancel;
  std::shared_ptr<base::StopSignal> scheduled;
  runner::Snapshot snap;
  {
    std::lock_guard lock(mu);
    out.decision = Decide(status, e);
    const Decision& d = out.decision;
    status = d.next;
    if (d.endCore) out.core = e.kind == EventKind::Launched ? eventRun : cmd;
    if (out.core) out.core->stopAsked = true;
    if (d.cancelRestart) cancel = std::move(pendingRestart);
    if (d.scheduleRestart || d.awaitPortal) scheduled = pendingRestart = std::make_shared<base::StopSignal>();
    if (atLock) atLock(d);
    if (d.notify) snap = {status, health, mode};
  }
  const Decision& d = out.decision;
  followHold();
  if (cancel) cancel->Close();
  bool lost = false;  // a task the decision needs could not start
  if (scheduled && d.awaitPortal) {
    // Behind a portal the restart comes once the portal lets go, soon while the user signs in.
    const auto every = d.next.phase == Phase::SigningIn ? cfg.portalSignInInterval : cfg.portalRecheck;
    lost = !tasks.Go([this, token = d.next.restartToken, scheduled, every] { portalTask(token, scheduled, every); });
  } else if (scheduled) {
    // Without a way out the start waits for one: a network change ends the wait early.
    const auto delay = d.next.cause == RestartCause::NoNetwork ? cfg.healthIntervalNoNetwork
                                                               : cfg.reconnectDelay * d.next.attempt;
    lost = !tasks.Go([this, token = d.next.restartToken, scheduled, delay] { restartTask(token, scheduled, delay); });
  }
  if (d.restartNow) {
    lost = lost || !tasks.Go([this, token = d.next.restartToken] {
      std::lock_guard serial(startMu);
      (void)guardedStart(Event{.kind = EventKind::RestartDue, .token = token});
    });
  }
  if (d.notify && listener) listener(snap);
  // A restart that nothing will carry out would leave "reconnecting" for ever.
  if (lost) (void)post(Event{.kind = EventKind::Abandon, .run = d.next.run, .detail = kNoTask});
  return out;
}

base::Result<void> Supervisor::guardedStart(const Event& begin) {
  try {
    return startRun(begin);
  } catch (const std::exception& e) {
    return abandon(std::string("start failed: ") + e.what());
  } catch (...) {
    return abandon("start failed");
  }
}

base::Result<void> Supervisor::abandon(const std::string& why) {
  // Whatever the start had reached, the run ends in a state the user can leave.
  const Posted ended = post(Event{.kind = EventKind::Abandon, .detail = why});
  if (ended.core) endRun(ended.core);
  return base::Fail(why);
}

bool Supervisor::wanted(uint64_t id) const {
  std::lock_guard lock(mu);
  // A run that is being replaced (Restarting) is no longer wanted either: its successor is due.
  return status.run == id && status.state != runner::State::Disconnected && !status.stopping &&
         status.phase != Phase::Restarting && status.phase != Phase::SigningIn;
}

base::Result<void> Supervisor::endedOnItsOwn(const std::shared_ptr<Run>& run, const char* text) {
  // The exit watcher decides what follows (a restart, giving up, or Disconnected); returning only
  // once it has done so keeps the caller from acting on a state about to change.
  run->finished.WaitFor(cfg.drainTimeout * 2);
  bool asked;
  {
    std::lock_guard lock(mu);
    asked = run->stopAsked;
  }
  // A core that a Stop ended did not fail: whoever stopped it wanted it gone.
  return base::Fail(asked ? base::ErrorKind::Cancelled : base::ErrorKind::CoreExited, text);
}

base::Result<void> Supervisor::Start() {
  // Starts never run side by side: at most one core is ever registered, and each start's
  // readiness wait and check look at their own run only.
  std::lock_guard serial(startMu);
  return guardedStart(Event{.kind = EventKind::Start});
}

base::Result<void> Supervisor::startRun(const Event& begin) {
  const Decision began = post(begin).decision;
  if (began.alreadyRunning) return {};
  if (!began.started) return base::Fail(base::ErrorKind::Cancelled, kNotStarted);
  const uint64_t id = began.next.run;
  // The configuration this start writes is held until the start ends, whichever way it ends, and
  // so are its ports if it ends before the launch.
  struct LetGo {
    Supervisor& r;
    ~LetGo() {
      std::unique_ptr<base::HeldFile> held;
      std::vector<net::HeldPort> ports;
      std::lock_guard lock(r.mu);
      held = std::move(r.configHold);
      ports.swap(r.portHold);
    }
  } letGo{*this};
  prober.RunBegins(began.next.cause == RestartCause::None);
  // Without a way out a core could only fail (its rule-set downloads, its server) and be
  // reported for it: the run waits for the network instead, and says so.
  if (cfg.hasUplink && !cfg.hasUplink()) {
    prober.NoWayOut();
    (void)post(Event{.kind = EventKind::NoNetwork, .run = id});
    return {};
  }
  // Behind a portal a core could reach nothing but the portal: the start waits for the sign-in.
  if (prober.ApplyPortal(id, prober.Portal(cfg.portalMinInterval))) return {};
  // Disconnected with the error, unless a Stop came first: then nothing failed.
  auto fail = [&](const base::Error& e) -> base::Result<void> {
    const Posted failed = post(Event{.kind = EventKind::StartFailed, .run = id, .detail = e.Message()});
    if (failed.core) endRun(failed.core);
    if (!failed.decision.changed) return base::Fail(base::ErrorKind::Cancelled, e.Message());
    return std::unexpected(e);
  };

  RunParams p;
  std::shared_ptr<Run> run;
  for (int launch = 0;; ++launch) {
    auto profile = generate(true);
    if (!profile) return fail(profile.error());
    p = Params();
    if (cfg.Reporter) {
      std::vector<std::string> secrets = profile->Secrets();
      secrets.push_back(p.pass);
      secrets.push_back(p.secret);
      cfg.Reporter->SetSecrets(std::move(secrets));
    }

    if (!wanted(id)) return base::Fail(base::ErrorKind::Cancelled, kNotStarted);
    std::unique_ptr<base::OutputFile> log;
    if (auto opened = base::OutputFile::Create(cfg.LogPath())) log = std::move(*opened);

    // The ports go free at the last moment; the readiness wait below makes sure that what then
    // listens on them is the core.
    std::string folder;
    bool asUser = false;
    {
      std::vector<net::HeldPort> ports;
      std::lock_guard lock(mu);
      ports.swap(portHold);
      folder = coreFolder;
      asUser = coreAsUser;
    }
    // A core of the user's works in the user's folder: it may not even enter the data folder.
    auto launched = platform::LaunchCore(cfg.CoreBin,
                                         {"run", "-c", absolute(base::JoinPath(folder, "config.json")), "-D",
                                          absolute(asUser ? folder : cfg.DataDir), "--disable-color"},
                                         asUser);
    if (!launched) {
      prober.Report("other", "start core: " + launched.error().Message());
      return fail(launched.error());
    }

    run = std::make_shared<Run>(id, std::move(*launched), std::move(log), cfg.ringLines);
    // The core is the run's from the same step that checks the run is still wanted: a Stop that came
    // in while this start prepared or launched found nothing to end, and the core it meant must not
    // come up behind the user's back.
    const Posted registered = post(Event{.kind = EventKind::Launched, .run = id},
                                   [&](const Decision& d) {
                                     if (!d.endCore) cmd = run;
                                   },
                                   run);
    // Without its exit watcher nobody would ever see the core end: the run ends here, and the
    // watcher's work is done on this thread once the core is gone.
    const bool pumping = spawn(tasks, run, [this, run] { pump(run); }, [this, run](const std::string& why) { lostTask(run, why); });
    if (!pumping) run->outputDone.Close();
    if (!spawn(tasks, run, [this, run] { watch(run); }, [this, run](const std::string& why) { lostWatcher(run, why); })) {
      run->process->Kill();
      lostTask(run, kNoTask);
      watch(run);
      return base::Fail(kNoTask);
    }
    if (!pumping) lostTask(run, kNoTask);
    if (registered.core) {
      endRun(registered.core);
      return base::Fail(base::ErrorKind::Cancelled, kNotStarted);
    }

    // Readiness: the core itself listens on its report inbound and its API, and the API knows the
    // run's secret (coreAnswers). A core that ends meanwhile has been seen by the exit watcher,
    // which decides what follows; the wait then just ends.
    bool ready = false;
    bool squatted = false;
    for (int i = 0; i < cfg.readinessAttempts; ++i) {
      const Answer a = coreAnswers(p, run->process->Pid());
      if (a == Answer::Ready) {
        ready = true;
        break;
      }
      if (a == Answer::Squatted) {
        squatted = true;
        break;
      }
      if (!wanted(id) || run->stop->WaitFor(cfg.readinessPause)) break;
    }
    if (squatted) {
      if (run->stop->Closed()) return endedOnItsOwn(run, kNotStarted);
      // Another program holds a port the core needs: the core cannot come up on it. It is ended on
      // purpose, which is no crash, and another takes new ports; a program that takes those too
      // fails the start.
      if (launch + 1 < kPortTries) {
        const Posted taken = post(Event{.kind = EventKind::PortTaken, .run = id});
        if (taken.core) {
          endRun(taken.core);
          if (!wanted(id)) return base::Fail(base::ErrorKind::Cancelled, kNotStarted);
          continue;
        }
      }
      return fail(base::Error(base::ErrorKind::Generic, kPortTaken));
    }
    if (!ready) {
      if (run->stop->Closed()) return endedOnItsOwn(run, kNotStarted);
      return fail(base::Error(base::ErrorKind::Generic, kNotStarted));
    }
    break;
  }

  // The core answers before its adapter's routes are in: until they are, traffic would still go by
  // the uplink, so the hold stays. A system that cannot say, or routes that never show, leave the
  // answer to decide after routesWait.
  if (!cfg.NoTUN && cfg.tunnelRoutesUp) {
    const auto until = std::chrono::steady_clock::now() + cfg.routesWait;
    while (std::chrono::steady_clock::now() < until) {
      const auto up = cfg.tunnelRoutesUp();
      if (!up || *up || !wanted(id) || run->stop->WaitFor(cfg.readinessPause / 4)) break;
    }
    if (run->stop->Closed()) return endedOnItsOwn(run, kNotStarted);
    if (!wanted(id)) return base::Fail(base::ErrorKind::Cancelled, kNotStarted);
  }
  if (cfg.Reporter) cfg.Reporter->SetTunnel(p.port, p.user, p.pass);
  if (!cfg.NoTUN && cfg.onTunnelUp) cfg.onTunnelUp();
  // The new adapter carries the traffic from here on: Ready ends a hold.
  (void)post(Event{.kind = EventKind::Ready, .run = id});  // a Stop meanwhile shows below

  // The start probe: until healthy, past the deadline, or the run is over.
  const auto deadline = std::chrono::steady_clock::now() + cfg.checkDeadline;
  runner::Health last;
  bool offline = false;
  PortalFinding portal;
  while (true) {
    last = prober.ProbeAll(run->stop.get());
    if (last.Healthy()) break;
    // A failing cycle with no way out says nothing about the tunnel: the status says so at once.
    if (cfg.hasUplink && !cfg.hasUplink()) {
      offline = true;
      break;
    }
    // Nor does one behind a portal, or on a network that answers nothing at all.
    portal = prober.Portal(cfg.portalMinInterval);
    if (portal.kind == PortalFinding::Kind::Portal) break;
    if (portal.kind == PortalFinding::Kind::NoAnswer) {
      offline = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    if (!wanted(id) || run->stop->WaitFor(cfg.checkPause)) break;
  }
  if (run->stop->Closed()) return endedOnItsOwn(run, kStoppedWhileChecking);
  if (!wanted(id)) return base::Fail(base::ErrorKind::Cancelled, kStoppedWhileChecking);

  if (offline) {
    prober.NoWayOut();
    (void)post(Event{.kind = EventKind::NoNetwork, .run = id});
  } else if (!prober.ApplyPortal(id, portal)) {
    prober.Apply(true, last, id);
  }
  auto log2 = std::make_shared<RouteLog>();
  {
    std::lock_guard lock(mu);
    if (cmd == run) routes = log2;
  }
  // Tasks started on a run that has just ended see its closed signal and end at once.
  const int clash = p.clash;
  const std::string secret = p.secret;
  auto lost = [this, run](const std::string& why) { lostTask(run, why); };
  const bool polling = spawn(
      tasks, run,
      [this, run, log2, clash, secret] {
        log2->poll(*run->stop, clash, secret, cfg.routePollInterval, cfg.routeRequestTimeout);
      },
      lost);
  const bool checking = spawn(tasks, run, [this, run] { prober.Loop(*run->stop, run->id); }, lost);
  if (!polling || !checking) {
    lostTask(run, kNoTask);
    return base::Fail(kNoTask);
  }
  return {};
}

void Supervisor::lostTask(const std::shared_ptr<Run>& run, const std::string& why) {
  // Disconnected with the reason; the core is killed rather than asked, since this may run on a
  // task of its own run, which a wait for the run's tasks would wait for too. Its exit watcher
  // then finds the run over.
  const Posted ended = post(Event{.kind = EventKind::Abandon, .run = run->id, .detail = why});
  if (ended.core) ended.core->process->Kill();
}

void Supervisor::lostWatcher(const std::shared_ptr<Run>& run, const std::string& why) {
  // The run ends first, so that the exit posted below finds it over instead of counting a crash.
  lostTask(run, why);
  (void)post(Event{.kind = EventKind::CoreExited, .run = run->id}, [&](const Decision&) {
    if (cmd == run) cmd.reset();
  });
  run->stop->Close();
  run->finished.Close();
}

Supervisor::Answer Supervisor::coreAnswers(const RunParams& p, int pid) {
  // An open port alone may belong to a program that took it before the core could, and such a
  // program need not check the secret it is sent: the system says whose the listeners are before
  // anything goes to them. Once they are the core's they stay its own while it lives.
  // A system that names no owners (only Wine, of those we run on) leaves the secret as the
  // only test, as it was before owners were asked.
  bool both = true;
  for (const int port : {p.port, p.clash}) {
    const auto owner = net::ListenerOf(port, pid);
    if (owner && *owner == net::Listener::Other) return Answer::Squatted;
    if (!owner || (*owner != net::Listener::Owned && *owner != net::Listener::Unknown)) both = false;
  }
  if (!both) return Answer::NotYet;
  if (!net::ConnectWithTimeout("127.0.0.1", p.port, cfg.readinessTimeout)) return Answer::NotYet;
  // The core's own API knows the secret this run's configuration gave it; until it does, it is
  // still coming up.
  net::HttpClient client({.proxy = std::nullopt, .keepAlive = false, .timeout = cfg.readinessRequestTimeout});
  auto resp = client.Get("http://127.0.0.1:" + std::to_string(p.clash) + "/version",
                         {{"Authorization", "Bearer " + p.secret}});
  if (!resp || resp->status != 200) return Answer::NotYet;
  // A core that died between the owner check and the request may have left its port to another
  // program, which then had the request: asked again, the answer was not the core's. (What that
  // program saw, the secret of a run whose core is gone, opens nothing.)
  if (const auto owner = net::ListenerOf(p.clash, pid); owner && *owner == net::Listener::Other) return Answer::Squatted;
  return Answer::Ready;
}

void Supervisor::pump(const std::shared_ptr<Run>& run) {
  auto deliver = [&](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run->ring.add(line);
    if (run->log) {
      line += '\n';
      run->log->Write(line);
      line.pop_back();
    }
    if (const std::string type = report::Classify(line); !type.empty()) prober.Report(type, line);
  };
  std::vector<char> chunk(kReadChunk);
  std::string line;
  bool cut = false;  // the current line passed kMaxLine: the rest of it is read and dropped
  long n;
  while ((n = run->process->ReadOutput(chunk.data(), chunk.size())) > 0) {
    const char* data = chunk.data();
    size_t pos = 0;
    const size_t len = static_cast<size_t>(n);
    while (pos < len) {
      const void* nl = std::memchr(data + pos, '\n', len - pos);
      const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data) : len;
      if (!cut) {
        const size_t take = std::min(end - pos, kMaxLine - line.size());
        line.append(data + pos, take);
        cut = take < end - pos;
      }
      if (nl == nullptr) break;
      deliver(line);
      line.clear();
      cut = false;
      // A rare long line leaves no large buffer behind for the rest of the run.
      if (line.capacity() > kReadChunk) line.shrink_to_fit();
      pos = end + 1;
    }
  }
  if (!line.empty()) deliver(line);
  run->outputDone.Close();
}

void Supervisor::watch(const std::shared_ptr<Run>& run) {
  const platform::ExitStatus status = run->process->Wait();
  // The crash report should hold the core's last words: let the pump reach the end of the output
  // (everything that could still write into the pipe has been ended with the core).
  run->outputDone.WaitFor(cfg.drainTimeout);
  if (run->log) run->log->Close();
  run->stop->Close();
  prober.RunEnded();
  if (cfg.Reporter) cfg.Reporter->SetTunnel(0, "", "");
  // A cache the core found broken it would remove and make anew, which the hold refuses: it is
  // emptied in place instead, and the next core (the restart decided below) makes a fresh one.
  for (const std::string& line : run->ring.Lines()) {
    if (line.find("initialize cache-file") == std::string::npos || !cacheHold) continue;
    if (auto emptied = cacheHold->Empty(); !emptied) prober.Report("other", emptied.error().Message());
    break;
  }
  const Decision d = post(Event{.kind = EventKind::CoreExited, .run = run->id}, [&](const Decision&) {
                       if (cmd == run) cmd.reset();
                     }).decision;
  if (d.unexpectedExit) {
    const std::string detail = "core exited unexpectedly (" + status.Text() + ")\n" + run->ring.String();
    std::string type = "crash";
    for (const std::string& line : run->ring.Lines()) {
      const std::string t = report::Classify(line);
      if (t == "reality_handshake_fail" || t == "ruleset_load_fail") type = t;
    }
    prober.Report(type, detail);
  }
  run->finished.Close();
}

void Supervisor::restartTask(uint64_t token, std::shared_ptr<base::StopSignal> cancel, std::chrono::milliseconds delay) {
  bool cancelled;
  try {
    cancelled = cfg.reconnectWait(*cancel, delay);
  } catch (...) {
    cancelled = false;  // a wait that failed has waited long enough: the restart goes on
  }
  if (cancelled) return;  // a Stop or a start by hand cancelled it
  std::lock_guard serial(startMu);
  // How it went shows in the state; a start that was cancelled meanwhile does nothing.
  (void)guardedStart(Event{.kind = EventKind::RestartDue, .token = token});
}

void Supervisor::portalTask(uint64_t token, std::shared_ptr<base::StopSignal> cancel, std::chrono::milliseconds every) {
  // Quietly: a portal that never lets go costs one small request per turn and nothing else. A
  // network that answers nothing is waited out too; the user's Stop ends the wait.
  while (!cancel->WaitFor(every)) {
    if (prober.Portal(std::chrono::milliseconds(0)).kind != PortalFinding::Kind::Open) continue;
    std::lock_guard serial(startMu);
    (void)guardedStart(Event{.kind = EventKind::RestartDue, .token = token});  // how it went shows in the state
    return;
  }
}

base::Result<std::string> Supervisor::SignIn() {
  const Posted signing = post(Event{.kind = EventKind::SignIn});
  if (!signing.decision.changed) return base::Fail(base::ErrorKind::Cancelled, "no portal to sign in to");
  // The browser and the system must reach the portal as if no tunnel ran: the core goes, and with
  // it the adapter, its routes and its DNS.
  if (signing.core) endRun(signing.core);
  if (!cfg.NoTUN && cfg.onTunnelDown) cfg.onTunnelDown();
  return signing.decision.next.detail;
}

base::Result<void> Supervisor::Restart(RestartCause cause, uint64_t run) {
  // Decided before the wait for the start lock: a start still under way sees that its run is no
  // longer wanted and ends, instead of holding the lock until its own deadlines. The machine
  // takes the hold in the same step, before the old core ends, and ends it when the new core
  // answers or the run is over: the Restart itself owns no share of it, so no way out of here
  // (a failure, a later Restart, an exception) can end it early or leave it behind.
  const Posted replaced = post(Event{.kind = EventKind::Replace, .run = run, .cause = cause});
  if (!replaced.decision.changed) return {};
  if (replaced.core) endRun(replaced.core);
  if (!cfg.NoTUN && cfg.onTunnelDown) cfg.onTunnelDown();
  std::lock_guard serial(startMu);
  // A core that outlived the waits above makes this start stale; its exit starts the new one.
  return guardedStart(Event{.kind = EventKind::RestartDue, .token = replaced.decision.next.restartToken});
}

void Supervisor::endRun(const std::shared_ptr<Run>& run) {
  run->process->Terminate();
  if (!run->finished.WaitFor(cfg.settleInterval * cfg.settleAttempts)) {
    run->process->Kill();
    run->finished.WaitFor(cfg.drainTimeout);
  }
  run->waitTasks(cfg.drainTimeout);
}

void Supervisor::NetworkSettled() {
  uint64_t token;
  {
    std::lock_guard lock(mu);
    if (!(status.phase == Phase::Restarting && status.restartPending &&
          (status.cause == RestartCause::NoNetwork || status.cause == RestartCause::Portal))) {
      return;
    }
    token = status.restartToken;
  }
  // Carried out like the wait's own RestartDue, which it makes stale; a start that still finds no
  // way out waits again.
  if (!tasks.Go([this, token] {
        std::lock_guard serial(startMu);
        (void)guardedStart(Event{.kind = EventKind::RestartDue, .token = token});
      })) {
    (void)post(Event{.kind = EventKind::Abandon, .detail = kNoTask});
  }
}

void Supervisor::SessionEnding(bool ending) {
  (void)post(Event{.kind = EventKind::SessionEnding, .ending = ending});
}

void Supervisor::SessionEnded() {
  (void)post(Event{.kind = EventKind::SessionEnding, .ending = true});
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu);
    run = cmd;
  }
  if (!run) return;
  run->process->Kill();
  run->finished.WaitFor(cfg.sessionEndWait);
}

void Supervisor::Stop() {
  const Posted stopped = post(Event{.kind = EventKind::Stop});
  if (stopped.core) endRun(stopped.core);
  if (!cfg.NoTUN && cfg.onTunnelDown) cfg.onTunnelDown();
}

}  // namespace runner
