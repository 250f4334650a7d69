// Resume detection on Linux against a system bus of the test's own, with a stand-in logind.
#include "platform/power_watch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/posix/private_bus.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using platform::PowerEvent;
using testing_support::PrivateSystemBus;
using testing_support::StandInLogind;

// Linux hears logind, not the tray; the console kit would take the test's signals for itself.
class NoTray final : public platform::TrayKit {
 public:
  void SetIcon(std::string_view) override {}
  void SetTooltip(const std::string&) override {}
  platform::TrayItem* AddItem(const std::string&, const std::string&) override { return nullptr; }
  void AddSeparator() override {}
  platform::TrayItem* AddSubItem(platform::TrayItem*, const std::string&, const std::string&, bool,
                                 bool) override {
    return nullptr;
  }
  void Run(std::function<void()>, std::function<void()>) override {}
  void Quit() override {}
};

class Events {
 public:
  void Add(PowerEvent e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<PowerEvent> WaitFor(size_t n) {
    testing_support::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          return events_.size() >= n;
        },
        10s);
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<PowerEvent> events_;
};

class PowerWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing_support::PrivateBusUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    bus = PrivateSystemBus::Start(box.Path(), error);
    ASSERT_NE(bus, nullptr) << error;
  }

  std::unique_ptr<platform::PowerWatch> watch() {
    auto w = platform::WatchPower(*kit, [this](PowerEvent e) { events.Add(e); });
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    return w ? std::move(*w) : nullptr;
  }

  std::unique_ptr<StandInLogind> logind(bool unowned = false) {
    std::string error;
    auto l = StandInLogind::Start(unowned, error);
    EXPECT_NE(l, nullptr) << error;
    return l;
  }

  testing_support::Sandbox box;
  std::unique_ptr<PrivateSystemBus> bus;
  std::unique_ptr<platform::TrayKit> kit = std::make_unique<NoTray>();
  Events events;
};

TEST_F(PowerWatchTest, PassesOnLogindsSleepAndWakeUp) {
  auto l = logind();
  ASSERT_NE(l, nullptr);
  auto w = watch();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(l->Sleep());
  ASSERT_TRUE(l->Wake());
  EXPECT_EQ(events.WaitFor(2), (std::vector{PowerEvent::Suspending, PowerEvent::Resumed}));
}

// Any program on the system bus may send a signal named PrepareForSleep; only logind's count.
TEST_F(PowerWatchTest, IgnoresTheSignalFromAProgramThatIsNotLogind) {
  auto l = logind();
  auto impostor = logind(/*unowned=*/true);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(impostor, nullptr);
  auto w = watch();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(impostor->Wake());
  ASSERT_TRUE(l->Sleep());  // the bus routed the impostor's signal before this one
  EXPECT_EQ(events.WaitFor(1), std::vector{PowerEvent::Suspending});
}

// A signal addressed to the watch's own connection passes no match of the bus: whoever sends it,
// logind itself included, it is not logind's broadcast, and neither another program's nor
// logind's counts.
TEST_F(PowerWatchTest, IgnoresASignalAddressedToTheWatchDirectly) {
  auto l = logind();
  auto impostor = logind(/*unowned=*/true);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(impostor, nullptr);
  auto w = watch();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(impostor->WakeDirectly());
  ASSERT_TRUE(l->WakeDirectly());
  ASSERT_TRUE(l->Sleep());  // the bus routed the direct signals before this one
  EXPECT_EQ(events.WaitFor(1), std::vector{PowerEvent::Suspending});
}

// A watch started before logind is on the bus (logind starts late, or restarts) hears it once it is.
TEST_F(PowerWatchTest, HearsLogindThatStartsAfterTheWatch) {
  auto w = watch();
  ASSERT_NE(w, nullptr);
  auto l = logind();
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->Wake());
  EXPECT_EQ(events.WaitFor(1), std::vector{PowerEvent::Resumed});
}

TEST_F(PowerWatchTest, IsOffWithoutASystemBus) {
  testing_support::ScopedEnv none("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + box / "no-bus-here");
  auto w = platform::WatchPower(*kit, [](PowerEvent) {});
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(base::ErrorKind::NotSupported)) << w.error().Message();
  EXPECT_NE(w.error().Message().find("no system bus"), std::string::npos) << w.error().Message();
}

}  // namespace
