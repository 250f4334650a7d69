// What must never go around the tunnel, seen from the far side of the client's uplinks: the world
// records every packet that arrives there other than the VPN connection, and its resolver logs who
// asked for which name. The whole client runs with its TUN adapter, in each mode.
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "e2e/posix/client_in_world.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RunResult;
using testing_support::WaitFor;

struct ModeCase {
  const char* mode;
  const char* connected;  // the status line once connected in that mode
};

const ModeCase smart{"smart", "● 已连接 · 智能分流 · 延迟 \\d+ ms"};
const ModeCase global{"global", "● 已连接 · 全部走 VPN · 延迟 \\d+ ms"};

class WorldLeaks : public e2e::ClientInWorld {
 protected:
  // The mode the client starts in, as the user left it last time.
  void chooseMode(const char* mode) {
    std::filesystem::create_directories(data(""));
    std::ofstream(data("settings.json")) << "{\"mode\": \"" << mode << "\"}";
  }
  RunResult inClient(std::vector<std::string> argv, int timeoutMs = 20000) {
    return testing_support::Run(world->InClient(std::move(argv), timeoutMs));
  }
  std::string probe() const { return std::string(HALVARN_TEST_SOURCE_DIR) + "/tests/e2e/net_probe.py"; }
  // How many queries for name (any name when empty) the resolver got straight from the client
  // side, and the first of them; empty when there were none.
  std::string askedDirectly(const std::string& name = "") const {
    const std::string log = base::ReadFile(base::JoinPath(world->Dir(), "logs/dns.log")).value_or("");
    std::string first;
    int count = 0;
    for (const std::string& line : base::Split(log, '\n')) {
      if (line.find("query[") == std::string::npos) continue;
      if (!name.empty() && line.find("] " + name + " from ") == std::string::npos) continue;
      for (const char* fact : {"CLIENT_IP", "CLIENT_IP_B", "CLIENT_IP6"}) {
        if (!line.ends_with(" from " + world->Fact(fact))) continue;
        if (count++ == 0) first = line;
      }
    }
    return count == 0 ? "" : std::to_string(count) + " queries, the first: " + first;
  }
  // Every destination that the world saw from the client side and that is not in allowed.
  std::string leaks(const std::vector<std::string>& allowed) const {
    std::string found;
    for (const std::string& line : base::Split(world->Outbound(), '\n')) {
      if (line.empty()) continue;
      const std::string address = line.substr(0, line.find(' '));
      if (std::find(allowed.begin(), allowed.end(), address) == allowed.end()) found += line + "\n";
    }
    return found;
  }
};

class WorldLeaksInMode : public WorldLeaks, public testing::WithParamInterface<ModeCase> {};

// Names asked every way a program asks, plain traffic of each kind, and IPv6 by address and by a
// name that has only an AAAA record: nothing foreign reaches the local network. In smart mode the
// mainland names and sites go direct, as the configuration says; in global mode nothing at all does.
TEST_P(WorldLeaksInMode, NothingForeignGoesAroundTheTunnel) {
  const ModeCase& m = GetParam();
  chooseMode(m.mode);
  startClient();
  ASSERT_TRUE(waitStatus(m.connected)) << diagnostics();
  const bool direct = std::string(m.mode) == "smart";
  const std::string foreignHost = world->Fact("FOREIGN_HOST"), foreignIP = world->Fact("FOREIGN_IP");
  const std::string dnsCN = world->Fact("DNS_CN_IP");
  const std::string python = "/usr/bin/python3";

  // Names: by the system's resolver, by a program that asks the local resolver itself, over UDP
  // and over TCP. Each gets its answer, from the tunnel's resolver.
  const RunResult system = inClient({e2e::FindProgram("getent"), "ahostsv4", foreignHost});
  EXPECT_NE(system.out.find(foreignIP), std::string::npos) << system.out << system.err << diagnostics();
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    const RunResult asked = inClient({python, probe(), "dns", world->Fact("FOREIGN_CORE_HOST"), dnsCN, transport});
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_NE(asked.out.find(world->Fact("FOREIGN_CORE_IP")), std::string::npos) << asked.out << asked.err;
  }
  const std::string domesticHost = world->Fact("DOMESTIC1_HOST");
  const RunResult mainland = inClient({e2e::FindProgram("getent"), "ahostsv4", domesticHost});
  EXPECT_NE(mainland.out.find(world->Fact("DOMESTIC1_IP")), std::string::npos) << mainland.out << mainland.err;

  // Plain traffic: foreign sites answer (through the VPN server: they refuse the client's own
  // address), so do domestic ones; TCP, UDP and DNS go on for a while beside them.
  for (const char* fact : {"FOREIGN_IP", "DOMESTIC2_IP"}) {
    SCOPED_TRACE(fact);
    const RunResult got = inClient({curl, "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                    "http://" + world->Fact(fact) + "/generate_204"});
    EXPECT_EQ(got.out, "204") << got.err;
  }
  const RunResult chatter = inClient({python, probe(), "chatter", "1", foreignIP, foreignHost});
  EXPECT_EQ(chatter.status, 0) << chatter.err;

  // IPv6 fails, and at once rather than by running into the time limit (curl's status 28).
  for (const std::string& url :
       {"http://[" + world->Fact("FOREIGN6_IP") + "]/", "http://" + world->Fact("FOREIGN6_HOST") + "/"}) {
    SCOPED_TRACE(url);
    const RunResult got = inClient({curl, "-sS", "--max-time", "5", "-o", "/dev/null", url});
    EXPECT_NE(got.status, 0) << "IPv6 went through: " << got.out;
    EXPECT_NE(got.status, 28) << "hung until the time limit: " << got.err;
  }

  // What the far side saw.
  std::vector<std::string> allowed;
  if (direct) allowed = {world->Fact("DOMESTIC1_IP"), world->Fact("DOMESTIC2_IP"), dnsCN};
  EXPECT_EQ(leaks(allowed), "") << "went around the tunnel; everything seen:\n" << world->Outbound();
  for (const char* fact : {"FOREIGN_HOST", "FOREIGN_CORE_HOST", "FOREIGN6_HOST"}) {
    EXPECT_EQ(askedDirectly(world->Fact(fact)), "") << "a foreign name was asked at the local resolver";
  }
  if (direct) {
    EXPECT_NE(askedDirectly(domesticHost), "") << "the mainland name did not go to the mainland resolver";
  } else {
    EXPECT_EQ(askedDirectly(), "") << "a plain DNS query left in global mode";
  }
  click("退出");
  EXPECT_EQ(client->Wait().status, 0);
  client.reset();
}

// A mode change, an import and a bypass edit each restart the core, and between the old core and
// the new one there is no adapter. A program that keeps talking to a foreign address and asking
// foreign names all through them sends nothing around the tunnel.
TEST_F(WorldLeaks, NothingLeaksWhileTheCoreRestarts) {
  // The import reads the link from the clipboard: a stand-in for the desktop's clipboard tool,
  // which the client takes only from the system's folders. The client's launch sees the stand-in's
  // folder in place of /usr/sbin, in mounts of its own; nothing the client runs lives there.
  const std::string bin = box / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream paste(bin + "/wl-paste");
    paste << "#!/bin/sh\nprintf '%s' '" << world->Fact("LINK") << "'\n";
  }
  std::filesystem::permissions(bin + "/wl-paste", std::filesystem::perms::owner_all);
  clientEnv["WAYLAND_DISPLAY"] = "e2e";
  clientWrap = {"/bin/sh", "-c", e2e::FindProgram("mount") + " --bind \"$0\" /usr/sbin && exec \"$@\"", bin};

  startClient();
  ASSERT_TRUE(waitStatus(smart.connected)) << diagnostics();
  const std::string foreignIP = world->Fact("FOREIGN_IP");
  auto chatter = testing_support::Start(world->InClient(
      {"/usr/bin/python3", probe(), "chatter", "120", foreignIP, world->Fact("FOREIGN_HOST"),
       world->Fact("FOREIGN_CORE_HOST")},
      130000));
  ASSERT_NE(chatter, nullptr);

  struct Step {
    const char* what;
    std::function<void()> act;
    const char* connected;
  };
  const Step steps[] = {
      {"mode change to global", [&] { click("全部走 VPN"); }, global.connected},
      {"mode change to smart", [&] { click("智能分流（推荐）：国内直连，国外走 VPN"); }, smart.connected},
      {"import", [&] { click("从剪贴板粘贴连接链接"); }, smart.connected},
      {"bypass edit",
       [&] {
         click("不走 VPN 的程序…");
         ASSERT_TRUE(WaitFor([&] { return base::FileExists(data("bypass.txt")); }));
         ASSERT_TRUE(base::WriteFileAtomic(data("bypass.txt"),
                                           *base::ReadFile(data("bypass.txt")) + "e2e-not-running\n"));
       },
       smart.connected},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    world->OutboundReset();
    size_t mark = linesSoFar();
    step.act();
    mark = waitStatus("○ 正在连接…", mark);
    ASSERT_TRUE(mark) << "no restart; " << diagnostics();
    ASSERT_TRUE(waitStatus(step.connected, mark)) << diagnostics();
    // The client's own checks of the domestic sites go direct in smart mode, as they should.
    EXPECT_EQ(leaks({world->Fact("DOMESTIC1_IP"), world->Fact("DOMESTIC2_IP")}), "")
        << "went around the tunnel; everything seen:\n" << world->Outbound();
    for (const char* fact : {"FOREIGN_HOST", "FOREIGN_CORE_HOST"}) {
      EXPECT_EQ(askedDirectly(world->Fact(fact)), "") << "a foreign name was asked at the local resolver";
    }
  }
  chatter->Terminate();
  chatter->Wait();
  click("退出");
  EXPECT_EQ(client->Wait().status, 0);
  client.reset();
  // Nothing of the hold stays behind.
  EXPECT_TRUE(WaitFor([&] { return world->NetworkSnapshot() == before; }, 5s))
      << world->NetworkSnapshot() << "\n--- before:\n" << before;
}

// The running core's pid: the process in the client namespace that runs the core on this
// client's configuration; 0 when there is none.
int corePid(const std::string& configPath) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = base::ReadFile(entry.path().string() + "/cmdline").value_or("");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (argv0.ends_with("sing-box") && cmdline.find(configPath) != std::string::npos) return std::stoi(name);
  }
  return 0;
}

// A snapshot with the one part that differs between two equal runs made the same: each new
// adapter gets an IPv6 link-local address of its own, which also moves its line in the listing.
// Sorted, the lines still show every copy of a rule or route.
std::string stable(std::string snapshot) {
  RE2::GlobalReplace(&snapshot, R"(fe80::[0-9a-f:]+ dev Halvarn)", "fe80::(adapter) dev Halvarn");
  std::vector<std::string> lines = base::Split(snapshot, '\n');
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// A core killed under the client is restarted without a second copy of any rule or route, and
// what a killed run leaves behind is gone after the client's next start; quitting then restores
// the namespace as it was before the first connect.
TEST_F(WorldLeaks, KilledRunsLeaveNothingBehind) {
  startClient();
  ASSERT_TRUE(waitStatus(smart.connected)) << diagnostics();
  const std::string connected = stable(world->NetworkSnapshot());
  ASSERT_NE(connected, before);

  // The core alone.
  size_t mark = linesSoFar();
  const int core = corePid(data("config.json"));
  ASSERT_GT(core, 0) << diagnostics();
  testing_support::KillProcess(core);
  mark = waitStatus("○ 正在自动重连.*", mark);
  ASSERT_TRUE(mark) << diagnostics();
  ASSERT_TRUE(waitStatus(smart.connected, mark)) << diagnostics();
  EXPECT_TRUE(WaitFor([&] { return stable(world->NetworkSnapshot()) == connected; }, 5s))
      << stable(world->NetworkSnapshot()) << "\n--- after the first connect:\n" << connected;

  // The client and its core at once: nobody is left to take the core's rules down.
  const int core2 = corePid(data("config.json"));
  ASSERT_GT(core2, 0) << diagnostics();
  testing_support::KillProcess(core2);
  testing_support::KillProcess(client->Pid());
  client->Wait();
  client.reset();
  const std::string left = world->NetworkSnapshot();
  startClient();
  ASSERT_TRUE(waitStatus(smart.connected)) << diagnostics();
  EXPECT_TRUE(WaitFor([&] { return stable(world->NetworkSnapshot()) == connected; }, 5s))
      << stable(world->NetworkSnapshot()) << "\n--- after the first connect:\n" << connected
      << "\n--- left by the killed run:\n" << left;
  click("退出");
  EXPECT_EQ(client->Wait().status, 0);
  client.reset();
  EXPECT_TRUE(WaitFor([&] { return world->NetworkSnapshot() == before; }, 5s))
      << world->NetworkSnapshot() << "\n--- before:\n" << before;
}

INSTANTIATE_TEST_SUITE_P(Modes, WorldLeaksInMode, testing::Values(smart, global),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.mode); });

}  // namespace

namespace {

// Events on top of one another while a program keeps talking to a foreign address and asking
// foreign names every 20 ms, in global mode: a core killed under the client, two mode clicks
// 30 ms apart, a mode click beside a bypass edit, a second launch of the client during a restart.
// Until the client shows connected again nothing foreign leaves around the tunnel and no foreign
// name reaches the local resolver.
enum class Act { KillCore, TwoModeClicks, ModeClicksAndBypassEdit, SecondLaunch };

struct Overlap {
  const char* what;
  Act act;
  const char* restarting;  // the status line that shows the restart began
};

class WorldLeaksOverlapping : public WorldLeaks, public testing::WithParamInterface<Overlap> {
 protected:
  // The user changes the mode twice, the second click 30 ms after the first.
  void twoModeClicks() {
    click("智能分流（推荐）：国内直连，国外走 VPN");
    std::this_thread::sleep_for(30ms);
    click("全部走 VPN");
  }
  void act(Act a) {
    switch (a) {
      case Act::KillCore: {
        const int core = corePid(data("config.json"));
        ASSERT_GT(core, 0);
        testing_support::KillProcess(core);
        break;
      }
      case Act::TwoModeClicks:
        twoModeClicks();
        break;
      case Act::ModeClicksAndBypassEdit:
        click("不走 VPN 的程序…");
        ASSERT_TRUE(WaitFor([&] { return base::FileExists(data("bypass.txt")); }));
        ASSERT_TRUE(base::WriteFileAtomic(data("bypass.txt"), *base::ReadFile(data("bypass.txt")) + "e2e-not-running\n"));
        twoModeClicks();
        break;
      case Act::SecondLaunch: {
        twoModeClicks();
        // A second client while the first restarts: refused, it ends at once, and so does what it
        // forked at its start.
        auto second = world->InClient({testing_support::BinPath("halvarn-vpn")}, 20000);
        second.env["LOCALAPPDATA"] = box.Path();
        const auto refused = testing_support::Run(second);
        EXPECT_NE(refused.err.find("已在运行"), std::string::npos) << refused.out << refused.err;
        break;
      }
    }
  }
};

TEST_P(WorldLeaksOverlapping, NothingLeaksUntilConnectedAgain) {
  const Overlap& o = GetParam();
  chooseMode("global");
  startClient();
  ASSERT_TRUE(waitStatus(global.connected)) << diagnostics();
  auto chatter = testing_support::Start(world->InClient(
      {"/usr/bin/python3", probe(), "chatter", "90", world->Fact("FOREIGN_IP"), world->Fact("FOREIGN_HOST"),
       world->Fact("FOREIGN_CORE_HOST")},
      100000));
  ASSERT_NE(chatter, nullptr);
  struct End {
    testing_support::Child& c;
    ~End() {
      c.Terminate();
      c.Wait();
    }
  } end{*chatter};
  std::this_thread::sleep_for(300ms);  // the chatter is under way through the tunnel
  world->OutboundReset();
  size_t mark = linesSoFar();
  ASSERT_NO_FATAL_FAILURE(act(o.act));
  mark = waitStatus(o.restarting, mark);
  ASSERT_TRUE(mark) << "no restart; " << diagnostics();
  ASSERT_TRUE(waitStatus(global.connected, mark)) << diagnostics();
  const std::string seen = world->Outbound();
  EXPECT_EQ(leaks({}), "") << "went around the tunnel; everything seen:\n" << seen << diagnostics();
  for (const char* fact : {"FOREIGN_HOST", "FOREIGN_CORE_HOST"}) {
    EXPECT_EQ(askedDirectly(world->Fact(fact)), "") << "a foreign name was asked at the local resolver";
  }
  click("退出");
  EXPECT_EQ(client->Wait().status, 0);
  client.reset();
  EXPECT_TRUE(WaitFor([&] { return world->NetworkSnapshot() == before; }, 5s))
      << world->NetworkSnapshot() << "\n--- before:\n" << before;
}

const Overlap overlaps[] = {
    {"core_killed", Act::KillCore, "○ 正在自动重连.*"},
    {"two_mode_clicks", Act::TwoModeClicks, "○ 正在连接…"},
    {"mode_clicks_and_bypass_edit", Act::ModeClicksAndBypassEdit, "○ 正在连接…"},
    {"second_launch_during_a_restart", Act::SecondLaunch, "○ 正在连接…"},
};

INSTANTIATE_TEST_SUITE_P(Events, WorldLeaksOverlapping, testing::ValuesIn(overlaps),
                         [](const testing::TestParamInfo<Overlap>& info) { return std::string(info.param.what); });

}  // namespace
