// Windows holds nothing of its own here. The core's strict routing there is a set of firewall
// filters that it adds with its adapter and removes with it, so the restart gap is open on
// Windows as well; closing it takes filters of the client's own (a dynamic filtering session that
// blocks everything but loopback until the next core answers), which cannot be tried under the
// test machine's Windows layer.
#include "platform/traffic_hold.h"

namespace platform {

base::Result<std::unique_ptr<TrafficHold>> HoldTraffic(const std::string&) {
  return base::Fail(base::ErrorKind::NotSupported, "no traffic hold on this system");
}

void EndStaleTrafficHolds() {}

}  // namespace platform
