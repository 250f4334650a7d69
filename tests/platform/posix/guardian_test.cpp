// What the guardian signals once the client has been killed: every core it was told of, even
// one that ignores a request to end, whatever standard descriptors the client started with, and
// never a group whose core was already reaped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ProcessAlive;

// guardian_host in a sandbox of its own, started through the shell with the given redirections.
class GuardedClient {
 public:
  GuardedClient(const nlohmann::json& cue, const std::string& redirections, bool reuse) {
    box.Write("config.json", "{}");
    box.Write("fake-core.json", nlohmann::json{{"runs", {cue}}}.dump());
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + redirections, "sh",
                                     testing_support::BinPath("guardian_host"),
                                     testing_support::BinPath("fake_core"), box.Path()};
    if (reuse) argv.push_back("--reuse");
    host = testing_support::Start({.argv = argv, .timeoutMs = 30000});
  }
  ~GuardedClient() {
    testing_support::KillProcess(host->Pid());  // not reaped yet, so the pid is still the host's
    std::vector<int> left = {Reported("core"), Reported("reused"), guardian};
    // A core the host never got to report, after a failure, is ended too.
    for (const std::string& line : base::Split(base::ReadFile(box / "fake-core.pid").value_or(""), '\n')) {
      if (!line.empty()) left.push_back(std::stoi(line));
    }
    for (int pid : left) {
      if (pid > 0 && ours(pid)) testing_support::KillProcess(pid);
    }
    host->Wait();
  }

  // The pid the host reported under the name, once it has; 0 after the deadline.
  int Reported(const std::string& name, std::chrono::milliseconds deadline = 0ms) const {
    int pid = 0;
    testing_support::WaitFor(
        [&] {
          for (const std::string& line : base::Split(base::ReadFile(box / "guardian-host.out").value_or(""), '\n')) {
            if (line.starts_with(name + " ")) pid = std::stoi(line.substr(name.size() + 1));
          }
          return pid != 0;
        },
        deadline);
    return pid;
  }

  // Kills the host as a user's kill would, remembering its guardian first.
  void KillHost() {
    for (const auto& p : testing_support::ProcessesStartedBy(host->Pid())) {
      if (p.name == "halvarn-guard") guardian = p.pid;
    }
    ASSERT_NE(guardian, 0) << "the host has no guardian";
    testing_support::KillProcess(host->Pid());
    host->Wait();
  }

  // True while the pid belongs to this client's processes: the host's fork (the guardian), the
  // core, or the stand-in started under a reused id. An ended one's pid may already be another's.
  bool ours(int pid) const {
    const std::string args = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    const std::string fakeCore = testing_support::BinPath("fake_core");
    return args.find(box.Path()) != std::string::npos || args == fakeCore + '\0' + "sleep" + '\0';
  }

  testing_support::Sandbox box;
  std::unique_ptr<testing_support::Child> host;
  int guardian = 0;
};

TEST(Guardian, EndsACoreThatIgnoresTerminationWhateverDescriptorsTheClientHad) {
  for (const char* redirections : {"", "0<&- 1>&-", "0<&- 1>&- 2>&-"}) {
    SCOPED_TRACE(std::string("started with \"") + redirections + "\"");
    GuardedClient c({{"ignore_term", true}, {"lines", {"ready"}}}, redirections, false);
    const int core = c.Reported("core", 20s);
    ASSERT_NE(core, 0) << c.host->Errors();
    c.KillHost();
    // The guardian asks, waits half a second, then insists.
    EXPECT_TRUE(testing_support::WaitFor([&] { return !ProcessAlive(core); }, 10s)) << "the core outlived the client";
    EXPECT_TRUE(testing_support::WaitFor([&] { return !ProcessAlive(c.guardian); }, 10s)) << "the guardian stays";
  }
}

TEST(Guardian, LeavesAGroupAloneOnceItsCoreWasReaped) {
  GuardedClient c({{"lines", {"ready"}}}, "", true);
  const int reused = c.Reported("reused", 20s);
  ASSERT_NE(reused, 0) << c.host->Errors() << base::ReadFile(c.box / "guardian-host.out").value_or("");
  ASSERT_EQ(reused, c.Reported("core"));
  c.KillHost();
  ASSERT_TRUE(testing_support::WaitFor([&] { return !ProcessAlive(c.guardian); }, 10s)) << "the guardian stays";
  // The guardian has done all it will do; the program now holding the old group id still runs.
  EXPECT_TRUE(ProcessAlive(reused)) << "the guardian signalled a group it had been told to forget";
}

}  // namespace
