// The tray kit's window hears the machine's sleep and wake-up and hands them to the power watch,
// in this process (tray_desktop_test.cpp posts them from another one, as the system does).
#include <gtest/gtest.h>
#include <windows.h>

#include <mutex>
#include <thread>

#include "platform/power_watch.h"
#include "platform/tray.h"
#include "platform/win32/tray_win32.h"
#include "support/wait_for.h"
#include "tray/win32/wine_desktop.h"

namespace {

using namespace std::chrono_literals;
using platform::PowerEvent;

TEST(TrayPower, PowerBroadcastsToTheWindowReachTheWatch) {
  // Wine makes no window without a display driver.
  const std::string why = tray_test::NoDisplayReason();
  if (!why.empty()) GTEST_SKIP() << why;
  // A desktop of the test's own: the default one may belong to an X server that another test
  // started and has since ended, and no window can be made there.
  tray_test::Desktop desktop;
  ASSERT_EQ(desktop.Error(), "");
  ASSERT_TRUE(desktop.EnterOnThisThread());
  auto kit = platform::NewTrayKit();
  std::mutex mu;
  std::vector<PowerEvent> got;
  auto watch = platform::WatchPower(*kit, [&](PowerEvent e) {
    std::lock_guard lock(mu);
    got.push_back(e);
  });
  ASSERT_TRUE(watch.has_value()) << watch.error().Message();
  std::thread loop([&] {
    (void)desktop.EnterOnThisThread();  // the kit's window is made on the thread that runs it
    kit->Run(nullptr, nullptr);
  });
  HWND hwnd = nullptr;
  const bool found = testing_support::WaitFor([&] {
    hwnd = FindWindowW(platform::tray_win32::kWindowClass, nullptr);
    return hwnd != nullptr;
  });
  EXPECT_TRUE(found) << "the kit's window did not appear";
  if (found) {
    // The power-status change in the middle is no sleep and no wake-up: were it passed on, it
    // would stand before the last two.
    for (WPARAM event :
         {PBT_APMSUSPEND, PBT_APMPOWERSTATUSCHANGE, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND})
      EXPECT_TRUE(PostMessageW(hwnd, WM_POWERBROADCAST, event, 0));
    const std::vector want = {PowerEvent::Suspending, PowerEvent::Resumed, PowerEvent::Resumed};
    EXPECT_TRUE(testing_support::WaitFor([&] {
      std::lock_guard lock(mu);
      return got.size() >= want.size();
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(got, want);
  }
  kit->Quit();
  loop.join();
  watch->reset();
}

}  // namespace
