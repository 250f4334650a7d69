// Normal priority for the client and its core, whatever priority the client was started with.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/priority.h"
#include "platform/process.h"
#include "support/process.h"

namespace {

// Started below normal, as the Task Scheduler starts a task's program by default.
struct BelowNormal {
  BelowNormal() { EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS)); }
  ~BelowNormal() { (void)SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS); }
};

TEST(PriorityWin32, TheClientPutsItselfAtNormal) {
  BelowNormal started;
  ASSERT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
  platform::RunAtNormalPriority();
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}

TEST(PriorityWin32, TheCoreRunsAtNormalUnderAClientBelowNormal) {
  BelowNormal started;
  auto core = platform::LaunchCore(testing_support::BinPath("fake_core"), {"run", "-c", "Z:\\nowhere.json"});
  ASSERT_TRUE(core) << core.error().Message();
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>((*core)->Pid()));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetPriorityClass(h), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  CloseHandle(h);
  (*core)->Kill();
  (void)(*core)->Wait();
}

}  // namespace
