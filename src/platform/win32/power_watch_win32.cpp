// Sleep and wake-up on Windows: WM_POWERBROADCAST reaches every top-level window, the tray kit's
// hidden one included, and the kit passes it on.
#include "platform/power_watch.h"

namespace platform {

namespace {

class TrayPowerWatch final : public PowerWatch {
 public:
  explicit TrayPowerWatch(TrayKit& kit) : kit_(kit) {}
  ~TrayPowerWatch() override { kit_.Power().Set(nullptr); }

 private:
  TrayKit& kit_;
};

}  // namespace

base::Result<std::unique_ptr<PowerWatch>> WatchPower(TrayKit& kit, std::function<void(PowerEvent)> onEvent) {
  kit.Power().Set(std::move(onEvent));
  return std::make_unique<TrayPowerWatch>(kit);
}

}  // namespace platform
