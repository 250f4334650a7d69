#include <chrono>

#include "net/http_client.h"
#include "report/reporter.h"
#include "runner/runner.h"

namespace runner {

base::Result<void> Runner::checkOnce(const std::string& url, bool throughReportInbound,
                                     const base::StopSignal* cancel) {
  // A fresh client per check, without keep-alive: every check opens its own connection and
  // leaves none pooled.
  net::HttpClientOptions options{.proxy = std::nullopt, .keepAlive = false, .timeout = probeTimeout};
  if (throughReportInbound) {
    const RunParams p = Params();
    options.proxy = net::HttpProxy{"http://127.0.0.1:" + std::to_string(p.port), p.user, p.pass};
  } else if (NoTUN) {
    options.proxy = net::HttpProxy{"http://127.0.0.1:" + std::to_string(MixedPort), "", ""};
  }
  net::HttpClient client(options);
  net::HttpRequest req;
  req.url = url;
  req.cancel = cancel;
  // The status is all a check needs; a slow or endless page must not fail it.
  req.headersOnly = true;
  auto resp = client.Do(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status >= 400) return base::Fail("status " + std::to_string(resp->status));
  return {};
}

base::Result<void> Runner::Probe(const std::string& url) { return checkOnce(url, true, nullptr); }

Health Runner::probeAll(const base::StopSignal* cancel) {
  runner::Health h;
  h.At = std::chrono::system_clock::now();
  std::string errors;
  auto fail = [&](const char* kind, const base::Error& e) {
    if (!errors.empty()) errors += "; ";
    errors += kind;
    errors += e.Message();
  };

  if (auto r = checkOnce(CoreCheckURL, true, cancel)) {
    h.Core = true;
  } else {
    fail("core: ", r.error());
  }

  const auto began = std::chrono::steady_clock::now();
  if (auto r = checkOnce(ForeignCheckURL, false, cancel)) {
    h.Foreign = true;
    h.LatencyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  } else {
    fail("foreign: ", r.error());
  }

  for (const std::string* url : {&DomesticCheckURL, &DomesticCheckURL2}) {
    if (auto r = checkOnce(*url, false, cancel)) {
      h.CN = true;
      break;
    } else {
      fail("cn: ", r.error());
    }
  }
  h.Errors = std::move(errors);
  return h;
}

void Runner::applyHealth(bool start, const runner::Health& h, uint64_t run) {
  const Decision d = post(Event{.kind = EventKind::ProbeResult, .run = run, .healthy = h.Healthy()},
                          [&](const Decision& decided) {
                            if (decided.notify) health = h;
                          }).decision;
  if (!d.notify) return;
  // Reports queued while the tunnel was down can go now.
  if (h.Healthy() && Reporter) tasks.Go([rep = Reporter] { rep->Flush(); });
  // Just after a wake-up the network is still finding its feet: a site that fails then is not
  // yet a routing fault. It is reported should it still fail once the grace has passed.
  const Failure failing = h.Failing();
  bool graced;
  {
    std::lock_guard lock(cycleMu);
    graced = h.Core && resumedAt != std::chrono::steady_clock::time_point{} &&
             std::chrono::steady_clock::now() - resumedAt < resumeGrace;
  }
  bool changed = false;
  if (!(graced && failing != Failure::None)) {
    std::lock_guard lock(applyMu);
    changed = failing != Failure::None && failing != lastFailure;
    lastFailure = failing;
  }
  if (changed) {
    report(h.Core ? "routing_fail" : "connect_fail",
           (start ? "start probe failed: " : "health probe failed: ") + h.Errors);
  }
}

void Runner::applyNoNetwork(uint64_t run) {
  {
    std::lock_guard lock(cycleMu);
    noNetwork = true;
  }
  (void)post(Event{.kind = EventKind::NoNetwork, .run = run});  // a run that ended has nothing to show
}

void Runner::healthLoop(const base::StopSignal& stop, uint64_t run) {
  while (true) {
    bool offlineNow;
    {
      std::lock_guard lock(cycleMu);
      offlineNow = noNetwork;
    }
    const auto wait = offlineNow                             ? healthIntervalNoNetwork
                      : State() == runner::State::Connected ? healthIntervalConnected
                                                            : healthIntervalOther;
    CycleCause cause = CycleCause::Tick;
    if (!waitCycle(cause, wait, stop)) return;
    bool armed;
    {
      std::lock_guard lock(cycleMu);
      armed = cause != CycleCause::Tick && restartArmed;
      if (cause != CycleCause::Tick) restartArmed = false;
    }
    const runner::State s = State();
    if (s != runner::State::Connected && s != runner::State::Degraded) {
      endCycle();
      continue;
    }
    // After an event the machine may have no way out at all; probing would then only wait for
    // the probes' time limits. Without an event, a failed cycle asks the same question below.
    if (cause != CycleCause::Tick && hasUplink && !hasUplink()) {
      applyNoNetwork(run);
      endCycle();
      continue;
    }
    const runner::Health h = probeAll(&stop);
    // A cycle cut short by the end of its run says nothing about the connection, and applying
    // it would set a state for a core that is gone.
    if (stop.Closed()) {
      endCycle();
      return;
    }
    if (!h.Healthy() && hasUplink && !hasUplink()) {
      applyNoNetwork(run);
      endCycle();
      continue;
    }
    {
      std::lock_guard lock(cycleMu);
      noNetwork = false;
    }
    applyHealth(false, h, run);
    endCycle();
    // The network changed under a core that can no longer reach its server: a fresh core, once
    // for this change, counted apart from the restarts after crashes.
    if (armed && !h.Core) {
      tasks.Go([this, run] { (void)Restart(RestartCause::Network, run); });  // how it went shows in the state
    }
  }
}

}  // namespace runner
