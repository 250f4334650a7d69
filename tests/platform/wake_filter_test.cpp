// Sleep, resume and the display's state become one wake-up per wake-up, whichever sources tell it.
#include "platform/wake_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::PowerEvent;
using platform::PowerSignal;
using enum platform::PowerSignal;

// A display that comes back on after being off counts as a wake-up, and so does a resume notice;
// whichever comes second adds nothing. Two resume notices with no display signal still give two
// wake-ups, so repeats are dropped only across sources.
TEST(WakeFilter, OneWakeUpPerWakeUpWhicheverSourcesTellIt) {
  constexpr PowerEvent kSleep = PowerEvent::Suspending, kWake = PowerEvent::Resumed;
  struct Case {
    const char* name;
    std::vector<PowerSignal> signals;
    // In order, with no entry for a signal that yields nothing: DisplayOff, DisplayOn, Resume,
    // Resume is four signals but one kWake.
    std::vector<PowerEvent> events;
  } cases[] = {
      {"the display's first report on registering", {DisplayOn}, {}},
      {"a sleep with the classic notices only", {Suspend, Resume, Resume}, {kSleep, kWake, kWake}},
      {"modern standby without a resume notice", {DisplayOff, DisplayOn}, {kWake}},
      {"modern standby with its notices", {DisplayOff, Suspend, Resume, DisplayOn}, {kSleep, kWake}},
      {"the display back before the resume notices", {DisplayOff, DisplayOn, Resume, Resume}, {kWake}},
      {"the display back before the notices of a sleep",
       {DisplayOff, Suspend, DisplayOn, Resume},
       {kSleep, kWake}},
      {"a classic sleep after a standby", {DisplayOff, DisplayOn, Suspend, Resume}, {kWake, kSleep, kWake}},
      {"dimmed and back, never off", {DisplayOn, DisplayOn}, {}},
      {"two standbys in a row", {DisplayOff, DisplayOn, DisplayOff, DisplayOn}, {kWake, kWake}},
      {"a resume notice while the display is off", {DisplayOff, Resume, DisplayOn}, {kWake}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, since the answer depends on earlier signals: DisplayOn alone gives
    // nothing, after DisplayOff it gives kWake.
    platform::WakeFilter filter;
    std::vector<PowerEvent> got;
    for (PowerSignal s : c.signals) {
      if (auto e = filter.Feed(s)) got.push_back(*e);
    }
    EXPECT_EQ(got, c.events);
  }
}

}  // namespace
