// A program started for the user (an editor, the file manager) runs on its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "support/thread_count.h"
#include "support/wait_for.h"

namespace {

std::string linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The program is not a child of the launcher, so nothing has to wait for it and it never lingers
// as a zombie, and no task of the launcher waits for it either; it has a process group of its own
// (a Ctrl-C at the client's terminal does not reach it) and its standard streams on /dev/null.
TEST(LaunchDetached, TheProgramRunsOnItsOwnAndLeavesNothingBehind) {
  testing_support::Sandbox box;
  const std::string pidFile = box / "pid";
  const int threads = testing_support::ThreadCount();
  ASSERT_GT(threads, 0);
  const std::string script =
      "echo $$ > '" + pidFile + ".new' && mv '" + pidFile + ".new' '" + pidFile + "' && exec sleep 600";
  ASSERT_TRUE(platform::LaunchDetached("sh", {"-c", script}));
  ASSERT_TRUE(testing_support::WaitFor([&] { return base::ReadFile(pidFile).has_value(); }));
  const pid_t pid = std::stoi(*base::ReadFile(pidFile));
  ASSERT_GT(pid, 0);
  // Ended by its id however the test goes.
  struct End {
    pid_t pid;
    ~End() { ::kill(pid, SIGKILL); }
  } end{pid};

  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, WNOHANG);
  const int waitError = errno;
  EXPECT_EQ(waited, -1);
  EXPECT_EQ(waitError, ECHILD) << "the program is a child of the launcher's";
  EXPECT_EQ(testing_support::ThreadCount(), threads) << "a task waits for the program";
  EXPECT_EQ(::getpgid(pid), pid);
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }
}

}  // namespace
