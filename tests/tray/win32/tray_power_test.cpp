// The tray kit's window hears the machine's sleep and wake-up and hands them to the power watch,
// in this process (tray_desktop_test.cpp posts them from another one, as the system does).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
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

// The console display's state as the system sends it once the window registered for it.
LRESULT sendDisplayState(HWND hwnd, DWORD state) {
  struct {
    POWERBROADCAST_SETTING head;
    BYTE rest[sizeof(DWORD)];
  } setting{};
  setting.head.PowerSetting = GUID_CONSOLE_DISPLAY_STATE;
  setting.head.DataLength = sizeof state;
  std::memcpy(setting.head.Data, &state, sizeof state);
  return SendMessageW(hwnd, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, reinterpret_cast<LPARAM>(&setting));
}

// Modern standby: the display going off and coming back is a wake-up when no resume notice
// tells of it, and one wake-up only when one does. The window registers for both sources.
TEST(TrayPower, TheDisplaysReturnIsOneWakeUp) {
  const std::string why = tray_test::NoDisplayReason();
  if (!why.empty()) GTEST_SKIP() << why;
  tray_test::Desktop desktop;
  ASSERT_EQ(desktop.Error(), "");
  ASSERT_TRUE(desktop.EnterOnThisThread());

  // The registrations themselves, on a window of the test's own.
  HWND plain = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  const platform::tray_win32::PowerNotifications notes =
      platform::tray_win32::RegisterPowerNotifications(plain);
  EXPECT_NE(notes.suspendResume, nullptr);
  EXPECT_NE(notes.display, nullptr);
  platform::tray_win32::UnregisterPowerNotifications(notes);
  DestroyWindow(plain);

  auto kit = platform::NewTrayKit();
  std::mutex mu;
  std::vector<PowerEvent> got;
  auto watch = platform::WatchPower(*kit, [&](PowerEvent e) {
    std::lock_guard lock(mu);
    got.push_back(e);
  });
  ASSERT_TRUE(watch.has_value()) << watch.error().Message();
  std::thread loop([&] {
    (void)desktop.EnterOnThisThread();
    kit->Run(nullptr, nullptr);
  });
  HWND hwnd = nullptr;
  const bool found = testing_support::WaitFor([&] {
    hwnd = FindWindowW(platform::tray_win32::kWindowClass, nullptr);
    return hwnd != nullptr;
  });
  EXPECT_TRUE(found) << "the kit's window did not appear";
  if (found) {
    // Sent, not posted: each is handled before the next is sent, so the order is the system's.
    EXPECT_EQ(sendDisplayState(hwnd, 1), TRUE);  // the report that registering brings: no wake-up
    EXPECT_EQ(sendDisplayState(hwnd, 0), TRUE);
    EXPECT_EQ(sendDisplayState(hwnd, 1), TRUE);  // standby without a resume notice: one wake-up
    EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);  // the same one
    EXPECT_EQ(sendDisplayState(hwnd, 0), TRUE);
    EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
    EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
    EXPECT_EQ(sendDisplayState(hwnd, 2), TRUE);  // back, dimmed, after the notice: the same wake-up
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector{PowerEvent::Resumed, PowerEvent::Suspending, PowerEvent::Resumed}));
  }
  kit->Quit();
  loop.join();
  watch->reset();
}

}  // namespace
