// Killing the client at any moment of a run leaves no core behind.
#include <gtest/gtest.h>

#include <random>

#ifndef _WIN32
#include <filesystem>
#endif

#include "runner/runner_world.h"
#include "support/wait_for.h"

namespace {

using namespace runner_test;
using testing_support::ProcessAlive;

#ifndef _WIN32
// Live processes whose command line names the text: the host, its guardian, and any copy of the
// host forked to launch a core that never got as far as running it.
std::vector<int> ProcessesNaming(const std::string& text) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: that reads as nothing.
    const std::string args = base::ReadFile((entry.path() / "cmdline").string()).value_or("");
    if (args.find(text) != std::string::npos && ProcessAlive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}
#endif

// Kills the client at random moments of its run, trials times; the client starts through the
// shell with the given redirections when there are any (POSIX).
void KillTrials(int trialCount, const std::string& redirections = "") {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(0, 600);
  int trials = 0, coresRunningAtKill = 0, caughtUnstarted = 0;
  for (int trial = 0; trial < trialCount; ++trial) {
    RunnerWorld w;  // a fresh install and data folder per trial
    w.importProfile();
    w.cue({{{"grandchild", true}, {"lines", {"INFO sing-box started"}}}});
    std::vector<std::string> argv = {testing_support::BinPath("runner_host"), "--install", w.installDir(),
                                     "--data", w.dataDir(), "--core", testing_support::BinPath("fake_core")};
    if (!redirections.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" " + redirections, "sh"});
    auto host = testing_support::Start({.argv = argv, .timeoutMs = 30000, .withoutConsole = true});
    ASSERT_NE(host, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));  // the random phase of the kill
    const std::vector<int> before = w.corePids();
    for (int pid : before) coresRunningAtKill += ProcessAlive(pid);
    testing_support::KillProcess(host->Pid());
    host->Wait();
    ++trials;
    // Cores launched up to the kill (and what they started) are gone within a second.
    std::vector<int> all = w.corePids();
    if (auto gc = base::ReadFile(w.data("grandchild.pid"))) all.push_back(std::stoi(*gc));
    for (int pid : all) {
      EXPECT_TRUE(testing_support::WaitFor([&] { return !ProcessAlive(pid); }, std::chrono::seconds(1)))
          << "trial " << trial << ": process " << pid << " outlived the client";
      testing_support::KillProcess(pid);
    }
#ifndef _WIN32
    // Nothing of the killed client stays: its guardian ends once it has done its work, and a copy
    // forked for a launch the kill interrupted gives up.
    EXPECT_TRUE(testing_support::WaitFor([&] { return ProcessesNaming(w.dataDir()).empty(); }, std::chrono::seconds(2)))
        << "trial " << trial << ": left running: " << testing::PrintToString(ProcessesNaming(w.dataDir()));
    for (int pid : ProcessesNaming(w.dataDir())) testing_support::KillProcess(pid);
#endif
    // Under Wine a process whose creator is killed while creating it never starts and never
    // ends (Windows creates a process whole). Such leftovers of the client or of a core (a hook
    // program, a console host, a process the core was starting; a core that ran is checked
    // above) hold the test's inherited output open, so they are ended here.
    std::vector<int> creators = all;
    creators.push_back(host->Pid());
    while (!creators.empty()) {
      const int creator = creators.back();
      creators.pop_back();
      for (const testing_support::ProcessEntry& p : testing_support::ProcessesStartedBy(creator)) {
        // The first Wine process of a session starts Wine's own services; they are not leftovers.
        if (p.name == "services.exe" || p.name == "winedevice.exe" || p.name == "plugplay.exe" ||
            p.name == "svchost.exe" || p.name == "rpcss.exe" || p.name == "explorer.exe") {
          continue;
        }
        std::cout << "trial " << trial << ": ending " << p.name << " (" << p.pid
                  << "), caught unstarted by the kill\n";
        testing_support::KillProcess(p.pid);
        creators.push_back(p.pid);
        ++caughtUnstarted;
      }
    }
    if (testing::Test::HasFailure()) break;
  }
  std::cout << trials << " trials, a core was running at " << coresRunningAtKill << " of the kills; "
            << caughtUnstarted << " unstarted processes ended\n";
  EXPECT_GE(coresRunningAtKill, trialCount / 4) << "the kills should mostly land while a core runs";
}

// 100 trials in four shards, so ctest runs them side by side and each stays well inside its time
// limit under Wine, where one trial takes seconds.
class Containment : public testing::TestWithParam<int> {};
constexpr int kTrialsPerShard = 25;

TEST_P(Containment, KillingTheClientAtRandomMomentsLeavesNoCore) { KillTrials(kTrialsPerShard); }

INSTANTIATE_TEST_SUITE_P(Shards, Containment, testing::Range(0, 4));

#ifndef _WIN32
// A client started without standard input and output still takes its cores with it.
TEST(ContainmentWithClosedDescriptors, KillingTheClientAtRandomMomentsLeavesNoCore) {
  KillTrials(kTrialsPerShard, "0<&- 1>&-");
}
#endif

}  // namespace
