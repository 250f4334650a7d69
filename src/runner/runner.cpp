#include "runner/runner.h"

#include "base/files.h"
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

Runner::~Runner() {
  // The runner's tasks use it through a plain pointer: none may outlive it. Nobody listens any
  // more, so the end of the last run is not told.
  OnState = nullptr;
  Stop();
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
  return status.state;
}

Status Runner::Status() const {
  std::lock_guard lock(mu);
  return status;
}

Snapshot Runner::Snapshot() const {
  std::lock_guard lock(mu);
  return {status, health, mode};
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
  return status.attempt;
}

Health Runner::Health() const {
  std::lock_guard lock(mu);
  return health;
}

std::string Describe(const Snapshot& snap) {
  std::string out = Describe(snap.status);
  const char* failing = "";
  switch (snap.health.Failing()) {
    case Failure::Core:
      failing = "core";
      break;
    case Failure::Foreign:
      failing = "foreign";
      break;
    case Failure::Domestic:
      failing = "domestic";
      break;
    case Failure::None:
      break;
  }
  if (snap.status.state == State::Connected && *failing != '\0') out += std::string(", ") + failing;
  if (snap.status.state == State::Degraded && snap.status.reason == Reason::Probe) out += std::string(": ") + failing;
  return out;
}

std::vector<Route> Runner::Routes() const {
  std::shared_ptr<RouteLog> log;
  {
    std::lock_guard lock(mu);
    log = routes;
  }
  return log ? log->Routes() : std::vector<Route>{};
}

}  // namespace runner
