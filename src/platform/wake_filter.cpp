#include "platform/wake_filter.h"

namespace platform {

std::optional<PowerEvent> WakeFilter::Feed(PowerSignal signal) {
  switch (signal) {
    case PowerSignal::Suspend:
      toldByDisplay_ = false;
      return PowerEvent::Suspending;
    case PowerSignal::Resume:
      wakeDue_ = false;
      if (toldByDisplay_) return std::nullopt;
      return PowerEvent::Resumed;
    case PowerSignal::DisplayOff:
      displayOff_ = true;
      wakeDue_ = true;
      toldByDisplay_ = false;
      return std::nullopt;
    case PowerSignal::DisplayOn: {
      const bool wake = displayOff_ && wakeDue_;
      displayOff_ = false;
      wakeDue_ = false;
      if (!wake) return std::nullopt;
      toldByDisplay_ = true;
      return PowerEvent::Resumed;
    }
  }
  return std::nullopt;
}

}  // namespace platform
