// What a runner is made with: where things are, what the checks ask, how the platform is touched,
// and the timing. Start-up fills it in once and hands it to Runner::Create, which keeps it const:
// the tasks of a run read it without a lock because nothing can change it any more.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/stop_signal.h"
#include "platform/traffic_hold.h"
#include "runner/portal.h"

namespace report {
class Reporter;
}

namespace runner {

// The name of the core's TUN adapter in every configuration the runner generates.
inline constexpr const char* kAdapterName = "Halvarn";

struct RunConfig {
  // The build's check sites and the platform's hooks.
  RunConfig();

  std::string InstallDir;
  std::string DataDir;
  std::string CoreBin;
  std::shared_ptr<report::Reporter> Reporter;  // may be empty: nothing is reported then

  // Proxy-only runs: the core opens a local HTTP and SOCKS proxy on 127.0.0.1:MixedPort in place
  // of the TUN adapter. No adapter means no DNS changes, and the checks that an ordinary program's
  // request would make go through that proxy, the way such a program's traffic does.
  bool NoTUN = false;
  int MixedPort = 0;

  // The health checks.
  std::string CoreCheckURL;
  std::string ForeignCheckURL;
  std::string DomesticCheckURL;
  std::string DomesticCheckURL2;
  // The portal probe's address: a domestic host that answers 204, named by its address.
  std::string PortalCheckURL;
  // One portal probe of the URL around the tunnel (ProbePortal on the physical uplink by
  // default); empty: no portal is ever found. Tests replace it.
  std::function<PortalFinding(const std::string& url, std::chrono::milliseconds timeout)> portalProbe;

  // The system's DNS hooks, called once the core answers and at the end of every Stop; the
  // platform's by default, replaceable so tests can watch them.
  std::function<void()> onTunnelUp;
  std::function<void()> onTunnelDown;
  // Whether the machine has a way out other than the tunnel (platform::HasUsableUplink for the
  // adapter by default); tests replace it.
  std::function<bool()> hasUplink;
  // Whether the core's adapter carries the traffic yet (platform::TunnelRoutesUp by default): a
  // core that answers is ready only once it does, or once routesWait has passed without; empty:
  // the answer alone. Tests with a stand-in core, which makes no adapter, leave it empty.
  std::function<base::Result<bool>()> tunnelRoutesUp;
  // Closes the tunnel's gap during a Restart (platform::HoldTraffic by default); empty: no hold.
  // Tests that run no real adapter replace it, so they never touch the machine's routing.
  std::function<base::Result<std::unique_ptr<platform::TrafficHold>>(const std::string& adapter)> holdTraffic;
  // How a pending reconnect waits out its delay: true when cancel closed first. Tests replace it
  // to see each delay and to decide when the wait ends, without waiting for the clock.
  std::function<bool(const base::StopSignal& cancel, std::chrono::milliseconds delay)> reconnectWait =
      [](const base::StopSignal& cancel, std::chrono::milliseconds delay) { return cancel.WaitFor(delay); };

  // Timing constants with their fixed values; tests shorten them.
  int readinessAttempts = 50;
  std::chrono::milliseconds readinessTimeout{200};
  std::chrono::milliseconds readinessPause{200};
  // The readiness wait's request to the core's API, once the report inbound takes connections.
  std::chrono::milliseconds readinessRequestTimeout{1000};
  std::chrono::milliseconds routesWait{3000};
  std::chrono::milliseconds checkDeadline{30000};
  std::chrono::milliseconds checkPause{2000};
  std::chrono::milliseconds reconnectDelay{3000};  // times the attempt number
  std::chrono::milliseconds settleInterval{100};
  int settleAttempts = 50;
  std::chrono::milliseconds probeTimeout{8000};
  std::chrono::milliseconds healthIntervalConnected{60000};
  std::chrono::milliseconds healthIntervalOther{10000};
  std::chrono::milliseconds healthIntervalNoNetwork{30000};  // while there is no way out at all
  std::chrono::milliseconds networkQuiet{2000};  // how long a network change must settle
  std::chrono::milliseconds resumeGrace{30000};  // after a wake-up, no routing fault is reported
  std::chrono::milliseconds portalTimeout{3000};   // one portal probe
  std::chrono::milliseconds portalMinInterval{5000};  // the fewest seconds between two probes
  std::chrono::milliseconds portalSignInInterval{3000};  // while the user signs in
  std::chrono::milliseconds portalRecheck{10000};  // while a start waits behind a portal untouched
  std::chrono::milliseconds routePollInterval{3000};
  std::chrono::milliseconds routeRequestTimeout{3000};
  // How long the exit watcher lets the output pump reach the end of the output, and how long
  // Stop waits for a run's tasks to end, before going on without them.
  std::chrono::milliseconds drainTimeout{2000};
  // At the session's end: how long the ended core's exit may take to be decided. The system
  // lists programs that hold up a log-off after about five seconds.
  std::chrono::milliseconds sessionEndWait{1000};
  size_t ringLines = 40;

  // The files of a run.
  std::string ConfigPath() const;  // where the core reads its generated configuration
  std::string LogPath() const;
  std::string ProfilePath() const;
};

}  // namespace runner
