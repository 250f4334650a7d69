// The log-on task through the system's own Task Scheduler, as far as the system running the tests has one.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/env.h"
#include "platform/logon_task.h"

namespace {

TEST(LogonTaskWin32, RegisteredReadBackAndRemovedThroughTheScheduler) {
  auto scheduler = platform::SystemTaskScheduler();
  // A name of this test's own, so that a real user's task is never touched.
  const platform::LogonTaskEntry task{platform::CurrentUser() + "-test", platform::ExecutablePath()};
  ASSERT_FALSE(platform::CurrentUser().empty());
  ASSERT_FALSE(task.Program.empty());
  const std::string name = platform::LogonTaskName(task.User);
  (void)scheduler->Remove(name);  // a leftover of an earlier run; none is fine
  auto none = scheduler->Program(name);
  ASSERT_FALSE(none);
  if (none.error().Is(base::ErrorKind::Generic))
    GTEST_SKIP() << "no usable Task Scheduler: " << none.error().Message();
  EXPECT_TRUE(none.error().Is(base::ErrorKind::NotFound)) << none.error().Message();
  EXPECT_FALSE(platform::LogonTaskActive(*scheduler, task));

  auto registered = platform::EnableLogonTask(*scheduler, task);
  ASSERT_TRUE(registered) << registered.error().Message();
  auto program = scheduler->Program(name);
  ASSERT_TRUE(program) << program.error().Message();
  // Wine 8's scheduler keeps a task's settings but drops its triggers, principal and actions
  // when it stores the definition, so what the task starts can be checked only where it is kept.
  if (program->empty()) {
    std::printf("this Task Scheduler keeps no action of a task; the program is not compared\n");
  } else {
    EXPECT_EQ(*program, task.Program);
    EXPECT_TRUE(platform::LogonTaskActive(*scheduler, task));
  }
  EXPECT_FALSE(platform::LogonTaskActive(*scheduler, {task.User, "C:\\elsewhere\\halvarn-vpn.exe"}));

  auto removed = platform::DisableLogonTask(*scheduler, task);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(platform::LogonTaskActive(*scheduler, task));
  auto gone = scheduler->Remove(name);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrorKind::NotFound)) << gone.error().Message();
}

}  // namespace
