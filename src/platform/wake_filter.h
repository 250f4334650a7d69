// Turning what the system says about sleep and the display into the kit's power events.
#pragma once

#include <optional>

#include "platform/tray.h"

namespace platform {

// What a window hears: the sleep and resume notices (WM_POWERBROADCAST's PBT_APMSUSPEND and
// PBT_APMRESUME*) and the console display's state going off and on (dimmed counts as on).
enum class PowerSignal { Suspend, Resume, DisplayOff, DisplayOn };

// On machines with modern standby (S0ix) the resume notice comes only when the system really
// slept, and not at all for a while after boot or log-on, so the display coming back on after it
// went off stands for a wake-up too, unless a resume notice has said so since the display went
// off; and resume notices after such a wake-up, before the next sleep or display-off, tell of the
// same one. So one wake-up is passed on once, not once per source. Resume notices of a sleep the
// display did not announce pass as they come (a user's wake-up brings two, which the receiver
// lets settle). The display's first report, which comes when one registers for it, is no wake-up.
class WakeFilter {
 public:
  std::optional<PowerEvent> Feed(PowerSignal signal);

 private:
  bool displayOff_ = false;
  bool wakeDue_ = false;        // the display went off and no resume notice has come since
  bool toldByDisplay_ = false;  // the display's return was passed on as this wake-up
};

}  // namespace platform
