// A message box shown with a cancel closes once the cancel is closed, so that whatever waits for
// the task showing it waits for no user; with the cancel closed first it does not wait at all.
#include "platform/message_box.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "base/stop_signal.h"
#include "support/wait_for.h"
#include "tray/win32/wine_desktop.h"

namespace {

using namespace std::chrono_literals;

BOOL CALLBACK closeOrCount(HWND hwnd, LPARAM count) {
  wchar_t cls[16] = {};
  GetClassNameW(hwnd, cls, 16);
  if (lstrcmpW(cls, L"#32770") != 0) return TRUE;
  if (count == 0) {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  } else {
    ++*reinterpret_cast<int*>(count);
  }
  return TRUE;
}

int boxesOf(DWORD thread) {
  int n = 0;
  EnumThreadWindows(thread, closeOrCount, reinterpret_cast<LPARAM>(&n));
  return n;
}

TEST(BoxCancel, ABoxShownWithACancelClosesWhenTheCancelDoes) {
  // Wine makes no window without a display driver.
  const std::string why = tray_test::NoDisplayReason();
  if (!why.empty()) GTEST_SKIP() << why;
  tray_test::Desktop desktop;
  ASSERT_EQ(desktop.Error(), "");
  ASSERT_TRUE(desktop.EnterOnThisThread());
  for (const bool closedFirst : {false, true}) {
    SCOPED_TRACE(closedFirst ? "closed before the box" : "closed while the box is open");
    base::StopSignal cancel;
    if (closedFirst) cancel.Close();
    std::atomic<DWORD> thread{0};
    std::atomic<bool> returned{false};
    std::thread shows([&] {
      (void)desktop.EnterOnThisThread();
      thread = GetCurrentThreadId();
      platform::ShowMessageBox("Tessevo", "连接失败：测试", true, &cancel);
      returned = true;
    });
    if (!closedFirst) {
      EXPECT_TRUE(testing_support::WaitFor([&] { return thread != 0 && boxesOf(thread) == 1; }, 20s))
          << "the box did not open";
      EXPECT_FALSE(returned.load());
      cancel.Close();
    }
    EXPECT_TRUE(testing_support::WaitFor([&] { return returned.load(); }, 20s)) << "the box stayed open";
    if (!returned) EnumThreadWindows(thread, closeOrCount, 0);  // as its user would, so the test ends
    shows.join();
  }
}

}  // namespace
