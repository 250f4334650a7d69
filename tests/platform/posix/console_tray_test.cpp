// The console tray's own tasks (the ready step, the reader of standard input, the signal task)
// end with its Run, however the tray ends.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/tray.h"
#include "support/thread_count.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Standard input on a pipe the test holds open, for one scope: a reader of it waits for more.
class PipedInput {
 public:
  PipedInput() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(0);
    EXPECT_GE(::dup2(fds_[0], 0), 0);
    ::close(fds_[0]);
  }
  ~PipedInput() {
    ::dup2(saved_, 0);
    ::close(saved_);
    ::close(fds_[1]);
  }
  void Write(const std::string& text) {
    EXPECT_EQ(::write(fds_[1], text.data(), text.size()), ssize_t(text.size()));
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// A quit typed on standard input and SIGTERM or SIGINT click the quit item, whose command asks
// the kit to quit; SIGHUP ends the session, and the exit callback then runs on the loop's thread.
// Either way Run returns with no thread of the kit's left behind.
TEST(ConsoleTray, RunLeavesNoThreadBehindHoweverTheTrayEnds) {
  struct Case {
    std::string name;
    std::function<void(PipedInput&)> end;
    bool sessionEnd;
  };
  const std::vector<Case> cases = {
      {"typed", [](PipedInput& in) { in.Write("退出\n"); }, false},
      {"SIGTERM", [](PipedInput&) { ::kill(::getpid(), SIGTERM); }, false},
      {"SIGINT", [](PipedInput&) { ::kill(::getpid(), SIGINT); }, false},
      {"SIGHUP", [](PipedInput&) { ::kill(::getpid(), SIGHUP); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipedInput input;
    // Made here, before any thread of the test's: the kit takes the signals for its own task.
    std::unique_ptr<platform::TrayKit> kit = platform::NewTrayKit();
    const int before = testing_support::ThreadCount();
    ASSERT_GT(before, 0);

    std::atomic<bool> waiting{false};
    std::atomic<int> exits{0};
    std::atomic<bool> exitOnLoop{false};
    std::thread commands;  // the menu's command loop, as the client has one
    std::thread tray([&] {
      const std::thread::id loop = std::this_thread::get_id();
      kit->Run(
          [&] {
            kit->AddItem("○ 未连接", "")->Disable();
            platform::TrayItem* quit = kit->AddItem("退出", "");
            commands = std::thread([&, quit] {
              waiting = true;
              while (platform::TrayItem* item = kit->Clicks().Wait()) {
                if (item == quit) {
                  kit->Quit();
                  return;
                }
              }
            });
          },
          [&, loop] {
            ++exits;
            exitOnLoop = std::this_thread::get_id() == loop;
          });
    });
    ASSERT_TRUE(testing_support::WaitFor([&] { return waiting.load(); }));
    // A line or a signal that comes before the loop waits is tried again, or delivered a moment
    // later; a typed one is simply typed again.
    for (int i = 0; i < 100 && exits.load() == 0; ++i) {
      if (i == 0 || c.name == "typed") c.end(input);
      testing_support::WaitFor([&] { return exits.load() > 0; }, 200ms);
    }
    if (exits.load() == 0) {
      ADD_FAILURE() << "the tray did not end";
      kit->Quit();
    }
    tray.join();
    if (commands.joinable()) commands.join();
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(exitOnLoop.load(), c.sessionEnd);
    EXPECT_EQ(testing_support::ThreadCount(), before) << "a task of the kit outlived its Run";
  }
}

}  // namespace
