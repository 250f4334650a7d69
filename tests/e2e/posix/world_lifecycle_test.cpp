// The world script's own promise: whichever way a world ends, nothing of it is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "e2e/posix/world.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RunResult;

// Identifies a process by PID and start time together, since the kernel may give a PID to a new
// process once the old one is gone.
struct Recorded {
  std::string name;
  std::string pid;
  std::string start;
};

// A file that cannot be opened reads as empty text, so a process that vanishes before or during a
// check needs no separate error path.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The processes a world recorded as its own: "PID START_TIME" in pids/NAME.
std::vector<Recorded> recordedProcesses(const std::string& dir) {
  std::vector<Recorded> out;
  // With the error code, a missing pids folder yields an empty list instead of an exception, and
  // the caller's count then fails.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/pids", ec)) {
    std::istringstream line(readText(entry.path().string()));
    Recorded r{.name = entry.path().filename().string()};
    line >> r.pid >> r.start;
    out.push_back(r);
  }
  return out;
}

// Field 22 of /proc/PID/stat, counted after the command name, which may hold spaces.
bool stillRuns(const Recorded& r) {
  // An empty stat means the process is gone. The search runs from the end because the name itself
  // may contain ')'.
  const std::string stat = readText("/proc/" + r.pid + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string state, field;
  fields >> state;
  // The state just read is field 3, so the first pass reads field 4 and the pass with i = 22
  // leaves the start time in field.
  for (int i = 4; i <= 22 && fields >> field; ++i) {
  }
  // A zombie counts as ended, and so does a PID whose start time differs, because that is another
  // process.
  return state != "Z" && field == r.start;
}

// Processes whose command line names the folder: everything a world starts names its own.
std::vector<std::string> processesNaming(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid()))
      continue;
    std::string cmdline = readText(entry.path().string() + "/cmdline");
    // The kernel separates the arguments with NUL bytes; spaces make the line readable in a
    // failure message.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(dir) != std::string::npos &&
        readText(entry.path().string() + "/stat").find(") Z") == std::string::npos) {
      out.push_back(pid + ": " + cmdline);
    }
  }
  return out;
}

enum class Ending { Down, FailedUp, OwnerEnded };

struct Case {
  const char* label;
  Ending ending;
};

TEST(WorldLifecycle, NothingIsLeftBehind) {
  const std::string why = e2e::WorldUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  const Case cases[] = {
      {"world down after a full up", Ending::Down},
      {"an up that fails half way removes what it made", Ending::FailedUp},
      {"the owner's end takes the world down", Ending::OwnerEnded},
  };
  for (const Case& c : cases) {
    // Each case gets its own sandbox and folder, so a search by folder name cannot match an
    // earlier case's world.
    SCOPED_TRACE(c.label);
    testing_support::Sandbox box;
    const std::string dir = box / "world";
    // The owner is a separate process rather than the test, so that the test can end it and still
    // look at what remains.
    auto owner = testing_support::Start({.argv = {e2e::FindProgram("sleep"), "300"}, .timeoutMs = 5000});
    ASSERT_NE(owner, nullptr);

    testing_support::RunSpec up{
        .argv = {e2e::WorldScript(), "up", dir, "--owner", std::to_string(owner->Pid())}, .timeoutMs = 60000};
    // A core that cannot even make keys stops up after the namespaces exist.
    if (c.ending == Ending::FailedUp) up.env["WORLD_CORE"] = e2e::FindProgram("false");
    const RunResult made = testing_support::Run(up);
    // Stays empty after a failed up; the search by folder name at the end covers that case.
    std::vector<Recorded> processes;
    if (c.ending == Ending::FailedUp) {
      EXPECT_NE(made.status, 0);
      // Status alone would also accept an up that failed earlier, before there was anything to
      // remove.
      EXPECT_NE(made.err.find("cannot make a key pair"), std::string::npos) << made.err;
    } else {
      ASSERT_EQ(made.status, 0) << made.err;
      processes = recordedProcesses(dir);
      EXPECT_EQ(processes.size(), 7u) << "guard, dns, web, doh, server, and the portal with its resolver";
    }
    // The namespace names must be read before the world is ended. After a failed up they come from
    // world.down, as world.env should be gone by then.
    const auto facts = e2e::ParseWorldEnv(
        readText(base::FileExists(dir + "/world.env") ? dir + "/world.env" : dir + "/world.down"));
    const std::vector<std::string> namespaces = {facts.at("WORLD_CLIENT_NS"), facts.at("WORLD_SERVER_NS")};

    if (c.ending == Ending::Down) {
      const RunResult down =
          testing_support::Run({.argv = {e2e::WorldScript(), "down", dir}, .timeoutMs = 60000});
      EXPECT_EQ(down.status, 0) << down.err;
    } else if (c.ending == Ending::OwnerEnded) {
      // No down command is run here: world.down has to appear with nothing but the owner's end to
      // cause it.
      owner->Terminate();
      owner->Wait();
      EXPECT_TRUE(testing_support::WaitFor([&] { return base::FileExists(dir + "/world.down"); }, 15s))
          << readText(dir + "/logs/guard.log");
    }

    EXPECT_FALSE(base::FileExists(dir + "/world.env"));
    for (const std::string& ns : namespaces) {
      EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns)) << ns;
      EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + ns)) << ns;
    }
    for (const Recorded& p : processes) {
      // When the owner ends, the guard itself takes the world down: it ends just after its last step.
      const auto grace = c.ending == Ending::OwnerEnded && p.name == "guard" ? 5s : 0s;
      EXPECT_TRUE(testing_support::WaitFor([&] { return !stillRuns(p); }, grace))
          << p.name << " (pid " << p.pid << ")";
    }
    // Finds processes that have no record in pids too. Comparing with an empty list makes a
    // failure print each PID and command line.
    EXPECT_EQ(processesNaming(dir), std::vector<std::string>{});
  }
}

}  // namespace
