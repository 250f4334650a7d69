#include <cstring>

#include "base/files.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "platform/process.h"
#include "report/reporter.h"
#include "report/scrub.h"
#include "runner/output_ring.h"
#include "runner/runner.h"

namespace runner {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;

const char* const kNotStarted = "core did not start; see core.log";
const char* const kStoppedWhileChecking = "core stopped while checking";

std::string absolute(const std::string& path) { return base::AbsolutePath(path); }

}  // namespace

// Everything of one launched core. Start, Stop, the output pump and the exit watcher each hold a
// reference, so clearing the runner's registration never ends an object another task still uses.
struct Run {
  Run(std::shared_ptr<platform::Process> p, std::unique_ptr<base::OutputFile> l, size_t ringLines)
      : process(std::move(p)), log(std::move(l)), ring(ringLines) {}

  std::shared_ptr<platform::Process> process;
  std::unique_ptr<base::OutputFile> log;  // may be empty: the run goes on without core.log
  OutputRing ring;
  // Closed by the exit watcher when the core has ended: the run's route poller and health loop
  // end, and a Start still waiting for this core stops waiting.
  std::shared_ptr<base::StopSignal> stop = std::make_shared<base::StopSignal>();
  base::StopSignal outputDone;  // the pump has reached the end of the output
  base::StopSignal finished;    // the exit watcher has handled the end and set the state
  bool stopAsked = false;       // a Stop meant this run; guarded by the runner's mu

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

// Starts fn as a task of the run, counted both by the run and by the runner.
void spawn(base::TaskGroup& group, const std::shared_ptr<Run>& run, std::function<void()> fn) {
  run->taskStarted();
  struct Done {
    Run& run;
    ~Done() { run.taskEnded(); }
  };
  if (!group.Go([run, fn = std::move(fn)] {
        Done done{*run};
        fn();
      })) {
    run->taskEnded();
  }
}

}  // namespace

bool Runner::ownRunEnded(const std::shared_ptr<Run>& run) const { return run->stop->Closed(); }

base::Result<void> Runner::endedOnItsOwn(const std::shared_ptr<Run>& run, const char* text) {
  // The exit watcher decides what follows (a reconnect, giving up, or "disconnected"); returning
  // only once it has done so keeps the caller from acting on a state about to change.
  run->finished.WaitFor(drainTimeout * 2);
  bool asked;
  {
    std::lock_guard lock(mu);
    asked = run->stopAsked;
  }
  // A core that a Stop ended did not fail: whoever stopped it wanted it gone.
  return base::Fail(asked ? base::ErrorKind::Cancelled : base::ErrorKind::CoreExited, text);
}

void Runner::setStateForRun(const std::shared_ptr<Run>& run, runner::State s, const std::string& detail) {
  transition([&]() -> std::optional<Change> {
    if (cmd != run) return std::nullopt;
    return Change{s, detail};
  });
}

base::Result<void> Runner::Start() {
  // A reconnect's Start never runs beside another Start: at most one core is ever registered, and
  // each start's readiness wait and check look at their own run only.
  std::lock_guard serial(startMu);
  return startLocked(nullptr);
}

base::Result<void> Runner::startLocked(const std::shared_ptr<base::StopSignal>& reconnect) {
  bool already = false;
  uint64_t epoch = 0;
  std::shared_ptr<base::StopSignal> superseded;
  const bool begun = transition([&]() -> std::optional<Change> {
    if (cmd) {
      already = true;
      return std::nullopt;
    }
    // A Stop since the reconnect fired cancelled it, even though its wait was already over.
    if (reconnect && reconnect->Closed()) return std::nullopt;
    // A start by hand takes the place of a pending reconnect, which would otherwise fire later on
    // its own, whatever became of this start.
    if (pendingReconnect != reconnect) superseded = pendingReconnect;
    pendingReconnect.reset();
    epoch = stops;
    return Change{runner::State::Connecting, "starting"};
  });
  if (superseded) superseded->Close();
  if (already) return {};
  if (!begun) return base::Fail(base::ErrorKind::Cancelled, kNotStarted);
  // What an earlier run learnt of the network is stale now; this run's cycles find out afresh.
  {
    std::lock_guard lock(cycleMu);
    noNetwork = false;
  }
  // True once a Stop has come in since this start began: from then on nothing may launch, and a
  // failure is no one's news.
  auto stoppedSince = [&] {
    std::lock_guard lock(mu);
    return stops != epoch;
  };
  // Sets Disconnected with the error's text unless a Stop came first, which has set the state.
  auto fail = [&](const base::Error& e) -> base::Result<void> {
    const bool told = transition([&]() -> std::optional<Change> {
      if (stops != epoch || cmd) return std::nullopt;
      return Change{runner::State::Disconnected, e.Message()};
    });
    if (!told) return base::Fail(base::ErrorKind::Cancelled, e.Message());
    return std::unexpected(e);
  };

  auto profile = Generate();
  if (!profile) return fail(profile.error());
  const RunParams p = Params();
  if (Reporter) {
    std::vector<std::string> secrets = profile->Secrets();
    secrets.push_back(p.pass);
    secrets.push_back(p.secret);
    Reporter->SetSecrets(std::move(secrets));
  }

  if (stoppedSince()) return base::Fail(base::ErrorKind::Cancelled, kNotStarted);
  std::unique_ptr<base::OutputFile> log;
  if (auto opened = base::OutputFile::Create(LogPath())) log = std::move(*opened);

  auto launched = platform::LaunchCore(
      CoreBin, {"run", "-c", absolute(ConfigPath()), "-D", absolute(DataDir), "--disable-color"});
  if (!launched) {
    report("other", "start core: " + launched.error().Message());
    return fail(launched.error());
  }

  auto run = std::make_shared<Run>(std::move(*launched), std::move(log), ringLines);
  bool cancelled;
  {
    std::lock_guard lock(mu);
    cmd = run;
    stopHC = run->stop;
    // A Stop that came in while this start prepared or launched found nothing to end; the core it
    // meant must not come up behind the user's back.
    cancelled = stops != epoch;
  }
  auto self = shared_from_this();
  spawn(tasks, run, [self, run] { self->pump(run); });
  spawn(tasks, run, [self, run] { self->watch(run); });
  if (cancelled) {
    Stop();
    return base::Fail(base::ErrorKind::Cancelled, kNotStarted);
  }

  // Readiness: the core takes connections on its report inbound and its API knows the run's
  // secret (coreAnswers). A core that ends meanwhile has been seen by
  // the exit watcher, which counts it and schedules the reconnect; the wait then ends without
  // calling Stop, which would reset that count and cancel the reconnect.
  bool ready = false;
  for (int i = 0; i < readinessAttempts; ++i) {
    if (coreAnswers(p)) {
      ready = true;
      break;
    }
    if (State() == runner::State::Disconnected || run->stop->WaitFor(readinessPause)) break;
  }
  if (!ready) {
    if (!ownRunEnded(run)) {
      Stop();
      return base::Fail(kNotStarted);
    }
    return endedOnItsOwn(run, kNotStarted);
  }

  if (Reporter) Reporter->SetTunnel(p.port, p.user, p.pass);
  if (!NoTUN && onTunnelUp) onTunnelUp();
  // The new adapter carries the traffic from here on.
  endHold();
  setStateForRun(run, runner::State::Connecting, "checking");

  // The start probe: until healthy, past the deadline, or the run is over.
  const auto deadline = std::chrono::steady_clock::now() + checkDeadline;
  runner::Health last;
  while (true) {
    last = probeAll(run->stop.get());
    if (last.Healthy() || std::chrono::steady_clock::now() > deadline) break;
    if (State() == runner::State::Disconnected || run->stop->WaitFor(checkPause)) break;
  }
  if (ownRunEnded(run)) return endedOnItsOwn(run, kStoppedWhileChecking);
  if (State() == runner::State::Disconnected) return base::Fail(kStoppedWhileChecking);

  applyHealth(true, last, run->stop.get());
  auto log2 = std::make_shared<RouteLog>();
  {
    std::lock_guard lock(mu);
    if (cmd == run) routes = log2;
  }
  // Tasks started on a run that has just ended see its closed signal and end at once.
  const int clash = p.clash;
  const std::string secret = p.secret;
  spawn(tasks, run, [self, run, log2, clash, secret] {
    log2->poll(*run->stop, clash, secret, self->routePollInterval, self->routeRequestTimeout);
  });
  spawn(tasks, run, [self, run] { self->healthLoop(*run->stop); });
  return {};
}

bool Runner::coreAnswers(const RunParams& p) {
  if (!net::ConnectWithTimeout("127.0.0.1", p.port, readinessTimeout)) return false;
  // An open port alone may belong to a program that took it before the core could: only the
  // core's own API knows the secret this run's configuration gave it.
  net::HttpClient client({.proxy = std::nullopt, .keepAlive = false, .timeout = readinessRequestTimeout});
  auto resp = client.Get("http://127.0.0.1:" + std::to_string(p.clash) + "/version",
                         {{"Authorization", "Bearer " + p.secret}});
  return resp && resp->status == 200;
}

void Runner::pump(const std::shared_ptr<Run>& run) {
  auto deliver = [&](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run->ring.add(line);
    if (run->log) {
      line += '\n';
      run->log->Write(line);
      line.pop_back();
    }
    if (const std::string type = report::Classify(line); !type.empty()) report(type, line);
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

void Runner::watch(const std::shared_ptr<Run>& run) {
  const platform::ExitStatus status = run->process->Wait();
  // The crash report should hold the core's last words: let the pump reach the end of the output
  // (everything that could still write into the pipe has been ended with the core).
  run->outputDone.WaitFor(drainTimeout);
  if (run->log) run->log->Close();
  run->stop->Close();
  // The health loop waits on its cycle requests as well: it must see its run end.
  {
    std::lock_guard lock(cycleMu);
  }
  cycleCv.notify_all();
  bool asked;
  uint64_t epoch;
  {
    std::lock_guard lock(mu);
    asked = run->stopAsked;
    epoch = stops;
    if (cmd == run) cmd.reset();
    if (stopHC == run->stop) stopHC.reset();
  }
  if (Reporter) Reporter->SetTunnel(0, "", "");

  if (asked) {
    transition([&]() -> std::optional<Change> {
      if (cmd) return std::nullopt;  // a later run is registered and speaks for itself
      return Change{runner::State::Disconnected, "disconnected"};
    });
    run->finished.Close();
    return;
  }
  const std::string detail = "core exited unexpectedly (" + status.Text() + ")\n" + run->ring.String();
  std::string type = "crash";
  for (const std::string& line : run->ring.Lines()) {
    const std::string t = report::Classify(line);
    if (t == "reality_handshake_fail" || t == "ruleset_load_fail") type = t;
  }
  report(type, detail);
  // Counting the exit, setting the state and registering the reconnect are one step: a Stop that
  // came in since the registration was cleared has set Disconnected, and a start by hand that
  // registered a run of its own has taken over; neither may be followed by a reconnect.
  int n = 0;
  auto cancel = std::make_shared<base::StopSignal>();
  std::shared_ptr<base::StopSignal> previous;
  transition([&]() -> std::optional<Change> {
    if (cmd || stops != epoch) return std::nullopt;
    n = ++retries;
    if (n > 3) return Change{runner::State::Disconnected, "core exited: see core.log"};
    previous = std::exchange(pendingReconnect, cancel);
    return Change{runner::State::Connecting, "reconnecting (" + std::to_string(n) + "/3)"};
  });
  if (previous) previous->Close();
  if (n >= 1 && n <= 3) {
    const auto delay = reconnectDelay * n;
    tasks.Go([self = shared_from_this(), cancel, delay] { self->reconnectTask(cancel, delay); });
  }
  run->finished.Close();
}

void Runner::reconnectTask(std::shared_ptr<base::StopSignal> cancel, std::chrono::milliseconds delay) {
  if (reconnectWait(*cancel, delay)) return;  // a Stop or a start by hand cancelled it
  base::Result<void> started;
  {
    std::lock_guard serial(startMu);
    started = startLocked(cancel);
  }
  // A start whose core ended on its own was handled by the exit watcher, which set the state; one
  // that a Stop ended or cancelled leaves the state to that Stop.
  if (started || started.error().Is(base::ErrorKind::CoreExited) ||
      started.error().Is(base::ErrorKind::Cancelled)) {
    return;
  }
  transition([&]() -> std::optional<Change> {
    if (cmd) return std::nullopt;
    return Change{runner::State::Disconnected, "core exited: see core.log"};
  });
}

void Runner::Stop() {
  std::shared_ptr<Run> run;
  std::shared_ptr<base::StopSignal> pending;
  {
    std::lock_guard lock(mu);
    run = cmd;
    ++stops;
    retries = 0;
    pending = std::move(pendingReconnect);
    if (run) run->stopAsked = true;
  }
  if (pending) pending->Close();
  if (run) {
    run->process->Terminate();
    if (!run->finished.WaitFor(settleInterval * settleAttempts)) {
      run->process->Kill();
      run->finished.WaitFor(drainTimeout);
    }
    run->waitTasks(drainTimeout);
  } else {
    // No core to end, and so no exit watcher to set the state: a reconnect was waiting, or a
    // start was still preparing (it launches nothing now). Disconnected it is, from every state.
    transition([&]() -> std::optional<Change> {
      if (cmd || state == runner::State::Disconnected) return std::nullopt;
      return Change{runner::State::Disconnected, "disconnected"};
    });
  }
  if (!NoTUN && onTunnelDown) onTunnelDown();
}

}  // namespace runner
