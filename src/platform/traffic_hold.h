// Closing the gap while the core restarts.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// A crash of the core, a mode change, an import and a bypass edit each leave a gap: between the
// old core's adapter and routes going and the new one's coming up, whatever programs send would
// leave by the uplink's default route, around the tunnel: names asked in the clear, foreign
// addresses reached from the user's own. A hold closes that gap: while one is held, every
// destination that is not on this machine is unreachable, so programs fail at once and try again
// instead of leaking. The supervisor keeps one, taken as its status asks (before a replaced core
// is ended, as soon as a crashed one is seen) and ended once the next core answers, where its
// adapter takes over, or when the run is over.
//
// Linux: an "unreachable" routing rule per address family ahead of the core's own rules, with a
// rule before it that passes lookups for the adapter itself, all marked as ours so that a hold
// left behind by a killed client is found and ended by that client's guardian or the next tray
// start. Only the process that took a hold ends it: the guardian of a launch that never held
// leaves the rules alone.
// Windows: filters of the client's own in the Windows Filtering Platform, in a dynamic session
// that the system ends with the client's process: on the connect and accept layers of both
// families, the core (by the path the client launches it from), loopback, DHCP and neighbour
// discovery are let through and everything else is blocked. Bypassed programs are held as well:
// the platform names programs by full path, the list by base name. Where the platform refuses
// (Wine), the hold says why and the restart goes on without one.
class TrafficHold {
 public:
  virtual ~TrafficHold() = default;  // ends the hold
};

// Takes a hold for a core whose adapter has the given name, or says why the system refused it (the
// restart then goes on without one).
base::Result<std::unique_ptr<TrafficHold>> HoldTraffic(const std::string& adapter);

// Ends any hold that a client which was killed while holding left behind: only rules with this
// client's mark go. Run once at the tray's start, once it holds the single-instance claim (so no
// other client's hold can be in place), before the first core; quiet when there is none.
void EndStaleTrafficHolds();

}  // namespace platform
