// The machine going to sleep and waking up, from whichever source the platform has.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "platform/tray.h"

namespace platform {

// A running listener. Destroying it stops it; it returns once no call of the handler runs or will
// run. Never destroy it from inside the handler.
class PowerWatch {
 public:
  virtual ~PowerWatch() = default;
};

// Starts passing the machine's sleep and wake-up to onEvent, which should hand the event on and
// return. Windows: the tray kit's window hears them (kit.Power(); the kit must outlive the watch).
// Linux: logind's PrepareForSleep signal on the system bus, through sd-bus from libsystemd, loaded
// only here; the kit is not used. An error (ErrorKind::NotSupported) when there is no such source:
// no libsystemd, no system bus. Where the bus runs but logind does not (yet), the watch runs and
// hears logind once it starts.
base::Result<std::unique_ptr<PowerWatch>> WatchPower(TrayKit& kit, std::function<void(PowerEvent)> onEvent);

}  // namespace platform
