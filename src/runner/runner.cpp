/*
 * Fills in the defaults of a run's configuration, builds and tears down the runner that ties
 * prober and supervisor together, and turns a snapshot into one line of text. The platform hooks
 * set here are what the supervisor and the prober call during a run; tests put their own in the
 * RunConfig before Create moves it in.
 */
#include "runner/runner.h"

#include "base/files.h"
#include "platform/dns_hooks.h"
#include "platform/network_watch.h"

#ifndef HALVARN_CHECK_CORE_URL
// One guard covers all four: a build that defines the core URL must define the other three too, or
// the constructor below does not compile.
#define HALVARN_CHECK_CORE_URL ""
#define HALVARN_CHECK_FOREIGN_URL ""
#define HALVARN_CHECK_DOMESTIC_URL ""
#define HALVARN_CHECK_DOMESTIC2_URL ""
#endif
#ifndef HALVARN_CHECK_PORTAL_URL
#define HALVARN_CHECK_PORTAL_URL ""
#endif

namespace runner {

RunConfig::RunConfig()
    : CoreCheckURL(HALVARN_CHECK_CORE_URL),
      ForeignCheckURL(HALVARN_CHECK_FOREIGN_URL),
      DomesticCheckURL(HALVARN_CHECK_DOMESTIC_URL),
      DomesticCheckURL2(HALVARN_CHECK_DOMESTIC2_URL),
      PortalCheckURL(HALVARN_CHECK_PORTAL_URL),
      portalProbe([](const std::string& url, std::chrono::milliseconds timeout) {
        return ProbePortal(url, kAdapterName, timeout);
      }),
      onTunnelUp([] { platform::TunnelDnsUp(kAdapterName); }),
      onTunnelDown([] { platform::TunnelDnsDown(kAdapterName); }),
      hasUplink([] { return platform::HasUsableUplink(kAdapterName); }),
      tunnelRoutesUp([] { return platform::TunnelRoutesUp(kAdapterName); }),
      holdTraffic(platform::HoldTraffic) {}

std::string RunConfig::ConfigPath() const { return base::JoinPath(base::ProtectedDir(DataDir), "config.json"); }
std::string RunConfig::LogPath() const { return base::JoinPath(DataDir, "core.log"); }
std::string RunConfig::ProfilePath() const { return base::JoinPath(DataDir, "profile.json"); }

// Not make_shared, which cannot reach the private constructor.
std::shared_ptr<Runner> Runner::Create(RunConfig cfg) { return std::shared_ptr<Runner>(new Runner(std::move(cfg))); }

// Members are made in declaration order, so prober binds references to sup and tasks before they
// exist; neither part's constructor may use them.
Runner::Runner(RunConfig c) : cfg(std::move(c)), prober(cfg, sup, tasks), sup(cfg, prober, tasks) {}

Runner::~Runner() {
  // The parts' tasks use them through plain references: none may outlive them. Nobody listens any
  // more, so the end of the last run is not told.
  sup.Listen(nullptr);
  sup.Stop();
}

base::Result<configgen::Profile> Runner::ImportProfile(std::string_view text) {
  return configgen::ImportProfile(cfg.DataDir, text);
}

base::Result<configgen::Profile> Runner::LoadProfile() { return configgen::LoadProfile(cfg.DataDir); }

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
  // Connected with a failing domestic check appends ", domestic"; Degraded by a failed core check
  // appends ": core". Other Degraded reasons get no suffix, since the stored health may be an
  // earlier cycle's.
  if (snap.status.state == State::Connected && *failing != '\0') out += std::string(", ") + failing;
  if (snap.status.state == State::Degraded && snap.status.reason == Reason::Probe) out += std::string(": ") + failing;
  return out;
}

}  // namespace runner
