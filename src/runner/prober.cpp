#include <chrono>

#include "net/http_client.h"
#include "report/reporter.h"
#include "runner/prober.h"

#include "runner/supervisor.h"

namespace runner {

base::Result<void> Prober::checkOnce(const std::string& url, bool throughReportInbound,
                                     const base::StopSignal* cancel) {
  // A fresh client per check, without keep-alive: every check opens its own connection and
  // leaves none pooled.
  net::HttpClientOptions options{.proxy = std::nullopt, .keepAlive = false, .timeout = cfg.probeTimeout};
  if (throughReportInbound) {
    const RunParams p = supervisor.Params();
    options.proxy = net::HttpProxy{"http://127.0.0.1:" + std::to_string(p.port), p.user, p.pass};
  } else if (cfg.NoTUN) {
    options.proxy = net::HttpProxy{"http://127.0.0.1:" + std::to_string(cfg.MixedPort), "", ""};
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

Prober::Prober(const RunConfig& c, Supervisor& s, base::TaskGroup& t) : cfg(c), supervisor(s), tasks(t) {}

bool Prober::connected() const {
  // A start that waits for a way out is Degraded too, but has no loop to run a cycle.
  const runner::Status s = supervisor.Status();
  return (s.state == runner::State::Connected || s.state == runner::State::Degraded) && s.phase == Phase::Up;
}

void Prober::RunBegins(bool fresh) {
  std::lock_guard lock(cycleMu);
  noNetwork = false;
  if (!fresh) return;
  (void)decideCycle({.kind = CycleEventKind::FreshRun});
  // A start by hand asks the network anew; a restart may use what its wait has just found.
  std::lock_guard portalLock(portalMu);
  portalAt = {};
}

void Prober::NoWayOut() {
  std::lock_guard lock(cycleMu);
  noNetwork = true;
}

void Prober::RunEnded() {
  // Taken and let go, so a loop between its check of the run and its wait cannot miss the wake.
  {
    std::lock_guard lock(cycleMu);
  }
  cycleCv.notify_all();
}

void Prober::Report(const std::string& type, const std::string& detail) {
  if (supervisor.Status().reason == Reason::Portal) return;
  if (type != "crash" && offline()) return;
  if (cfg.Reporter) cfg.Reporter->Report(type, detail);
}

bool Prober::offline() {
  bool known, changing;
  {
    std::lock_guard lock(cycleMu);
    known = noNetwork;
    changing = settling;
  }
  if (known) return true;
  return changing && cfg.hasUplink && !cfg.hasUplink();
}

PortalFinding Prober::Portal(std::chrono::milliseconds maxAge) {
  if (!cfg.portalProbe || cfg.PortalCheckURL.empty()) return {.kind = PortalFinding::Kind::Open};
  {
    std::lock_guard lock(portalMu);
    if (portalAt != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() - portalAt < maxAge) {
      return lastPortal;
    }
  }
  const PortalFinding f = cfg.portalProbe(cfg.PortalCheckURL, cfg.portalTimeout);
  std::lock_guard lock(portalMu);
  lastPortal = f;
  portalAt = std::chrono::steady_clock::now();
  return f;
}

void Prober::forgetPortal() {
  std::lock_guard lock(portalMu);
  portalAt = {};
}

bool Prober::ApplyPortal(uint64_t run, const PortalFinding& f) {
  if (f.kind != PortalFinding::Kind::Portal) return false;
  (void)supervisor.Post(Event{.kind = EventKind::PortalFound, .run = run, .detail = f.signIn});  // a run that ended shows nothing
  return true;
}

base::Result<void> Prober::Probe(const std::string& url) { return checkOnce(url, true, nullptr); }

Health Prober::ProbeAll(const base::StopSignal* cancel) {
  runner::Health h;
  h.At = std::chrono::system_clock::now();
  std::string errors;
  auto fail = [&](const char* kind, const base::Error& e) {
    if (!errors.empty()) errors += "; ";
    errors += kind;
    errors += e.Message();
  };

  if (auto r = checkOnce(cfg.CoreCheckURL, true, cancel)) {
    h.Core = true;
  } else {
    fail("core: ", r.error());
  }

  const auto began = std::chrono::steady_clock::now();
  if (auto r = checkOnce(cfg.ForeignCheckURL, false, cancel)) {
    h.Foreign = true;
    h.LatencyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  } else {
    fail("foreign: ", r.error());
  }

  for (const std::string* url : {&cfg.DomesticCheckURL, &cfg.DomesticCheckURL2}) {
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

void Prober::Apply(bool start, const runner::Health& h, uint64_t run) {
  const Decision d = supervisor.PostProbe(run, h);
  if (!d.notify) return;
  // Reports queued while the tunnel was down can go now.
  if (h.Healthy() && cfg.Reporter) tasks.Go([rep = cfg.Reporter] { rep->Flush(); });
  // Just after a wake-up the network is still finding its feet: a site that fails then is not
  // yet a routing fault. It is reported should it still fail once the grace has passed.
  const Failure failing = h.Failing();
  bool graced;
  {
    std::lock_guard lock(cycleMu);
    graced = h.Core && resumedAt != std::chrono::steady_clock::time_point{} &&
             std::chrono::steady_clock::now() - resumedAt < cfg.resumeGrace;
  }
  bool changed = false;
  if (!(graced && failing != Failure::None)) {
    std::lock_guard lock(applyMu);
    changed = failing != Failure::None && failing != lastFailure;
    lastFailure = failing;
  }
  if (changed) {
    Report(h.Core ? "routing_fail" : "connect_fail",
           (start ? "start probe failed: " : "health probe failed: ") + h.Errors);
  }
}

void Prober::applyNoNetwork(uint64_t run) {
  {
    std::lock_guard lock(cycleMu);
    noNetwork = true;
  }
  (void)supervisor.Post(Event{.kind = EventKind::NoNetwork, .run = run});  // a run that ended has nothing to show
}

void Prober::Loop(const base::StopSignal& stop, uint64_t run) {
  while (true) {
    bool offlineNow;
    {
      std::lock_guard lock(cycleMu);
      offlineNow = noNetwork;
    }
    const auto wait = offlineNow                             ? cfg.healthIntervalNoNetwork
                      : supervisor.Status().state == runner::State::Connected ? cfg.healthIntervalConnected
                                                            : cfg.healthIntervalOther;
    CycleCause cause = CycleCause::Tick;
    bool armed = false;
    if (!waitCycle(cause, armed, wait, stop)) return;
    if (!connected()) {
      endCycle();
      continue;
    }
    // After an event the machine may have no way out at all; probing would then only wait for
    // the probes' time limits. Without an event, a failed cycle asks the same question below.
    if (cause != CycleCause::Tick && cfg.hasUplink && !cfg.hasUplink()) {
      applyNoNetwork(run);
      endCycle();
      continue;
    }
    // After an event the network may be a new one that wants a sign-in: the portal probe says so
    // at once, where the checks would wait out their time limits.
    if (cause != CycleCause::Tick && ApplyPortal(run, Portal(cfg.portalMinInterval))) {
      endCycle();
      continue;
    }
    const runner::Health h = ProbeAll(&stop);
    // A cycle cut short by the end of its run says nothing about the connection, and applying
    // it would set a state for a core that is gone.
    if (stop.Closed()) {
      endCycle();
      return;
    }
    if (!h.Healthy() && cfg.hasUplink && !cfg.hasUplink()) {
      applyNoNetwork(run);
      endCycle();
      continue;
    }
    // A failing cycle with an uplink: the network may want a sign-in, or answer nothing at all.
    if (!h.Healthy()) {
      const PortalFinding f = Portal(cfg.portalMinInterval);
      if (ApplyPortal(run, f)) {
        endCycle();
        continue;
      }
      if (f.kind == PortalFinding::Kind::NoAnswer) {
        applyNoNetwork(run);
        endCycle();
        continue;
      }
    }
    {
      std::lock_guard lock(cycleMu);
      noNetwork = false;
    }
    Apply(false, h, run);
    endCycle();
    // The network changed under a core that can no longer reach its server: a fresh core, once
    // for this change, counted apart from the restarts after crashes.
    if (armed && !h.Core) {
      tasks.Go([this, run] { (void)supervisor.Restart(RestartCause::Network, run); });  // how it went shows in the state
    }
  }
}

}  // namespace runner
