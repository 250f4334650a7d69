// The whole client behind a captive portal in the test world, with the real core and TUN: uplink
// p's portal answers every plain-HTTP request itself (a redirect to its sign-in page, or the page
// at any address) and drops everything else, the VPN server included, until its form is
// submitted. The client names it within seconds, reports nothing and restarts nothing; its
// "登录网络…" stops the core, hands the sign-in page to a stand-in browser, and connects again by
// itself once the test has signed in. The times measured are printed.
#include <fstream>

#include "e2e/posix/client_in_world.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

const char* const kConnected = "● 已连接 · 智能分流 · 延迟 \\d+ ms";
const char* const kPortalLine = "▲ 连接异常：此网络需要登录";
const char* const kWaiting = "○ 等待登录网络…";

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class WorldPortal : public e2e::ClientInWorld {
 protected:
  void SetUp() override {
    e2e::ClientInWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    portalProbe = true;
    // The stand-in browser: an xdg-open that writes down the page it was given.
    const std::string bin = box / "browser";
    std::filesystem::create_directories(bin);
    opened = box / "opened.txt";
    {
      std::ofstream script(bin + "/xdg-open");
      script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" << opened << "'\n";
    }
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    clientEnv["PATH"] = bin + ":" + platformPath();
    clientEnv["DISPLAY"] = ":97";  // a desktop as far as the client can tell; nothing draws
    clientEnv["SUDO_USER"] = std::nullopt;
  }
  static std::string platformPath() {
    const char* p = std::getenv("PATH");
    return p != nullptr ? p : "/usr/bin:/bin";
  }
  std::vector<std::string> pagesOpened() const {
    std::vector<std::string> out;
    for (const std::string& line : base::Split(base::ReadFile(opened).value_or(""), '\n')) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  // The status line shown now (an unchanged status prints no new line).
  bool showsNow(const std::string& pattern) const {
    const std::vector<std::string> lines = base::Split(client->Output(), '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->starts_with("●") || it->starts_with("○") || it->starts_with("▲"))
        return RE2::FullMatch(*it, pattern);
    }
    return false;
  }
  size_t restartsSince(size_t mark) const {
    const std::vector<std::string> lines = base::Split(client->Output(), '\n');
    size_t n = 0;
    for (size_t i = mark; i < lines.size(); ++i)
      n += lines[i] == "○ 正在自动重连…" || lines[i] == "○ 正在连接…";
    return n;
  }
  size_t queuedReports() const {
    auto names = base::ListDir(data("reports"), ".json");
    return names ? names->size() : 0;
  }
  // Cores running in the client namespace.
  int cores() const {
    int n = 0;
    for (const std::string& pid : base::Split(e2e::LivePids(world->Fact("CLIENT_NS")), ' ')) {
      if (pid.empty()) continue;
      n += base::TrimSpace(base::ReadFile("/proc/" + pid + "/comm").value_or("")) == "sing-box";
    }
    return n;
  }
  long cpuTicks() const {
    const std::string stat = base::ReadFile("/proc/" + std::to_string(client->Pid()) + "/stat").value_or("");
    const std::vector<std::string> f = base::Split(stat.substr(stat.rfind(')') + 2), ' ');
    return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
  }
  bool reaches(const std::string& fact, const char* path) {
    const auto r =
        testing_support::Run(world->InClient({curl, "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                              "--max-time", "5", "http://" + world->Fact(fact) + path}));
    return r.out == "204";
  }
  // What a user does in the browser: the sign-in page's form, submitted from the client's side.
  void signInAtThePortal() {
    const auto r =
        testing_support::Run(world->InClient({curl, "-s", "--max-time", "5", "-d", "phone=1&code=2",
                                              "http://" + world->Fact("PORTAL_IP") + "/login/submit"}));
    ASSERT_EQ(r.out, "signed in\n") << r.err;
  }
  void report(const char* what, double seconds) {
    std::printf("measured: %s: %.2f s\n", what, seconds);
    RecordProperty(what, std::to_string(seconds));
  }

  std::string diagnostics() {
    return e2e::ClientInWorld::diagnostics() + "\n--- portal.log:\n" +
           base::ReadFile(world->Fact("PORTAL_LOG")).value_or("") + "\n--- ip rule:\n" +
           testing_support::Run(world->InClient({e2e::FindProgram("ip"), "rule"})).out + "\n--- reports:\n" +
           reportTexts();
  }
  std::string reportTexts() const {
    std::string out;
    if (auto names = base::ListDir(data("reports"), ".json")) {
      for (const std::string& n : *names) out += base::ReadFile(data("reports/" + n)).value_or("") + "\n";
    }
    return out;
  }

  std::string opened;
};

// Connected on a normal uplink, the default route moves to the portal's network: the portal is
// named within 10 s, with nothing reported and no restart; both kinds of portal.
TEST_F(WorldPortal, AMoveToAPortalNetworkIsNamedWithinSecondsQuietly) {
  startClient();
  ASSERT_TRUE(waitStatus(kConnected)) << diagnostics();
  for (const auto& [how, hijack] : {std::pair{"redirect", true}, std::pair{"page", false}}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(world->Portal(how, hijack).status, 0);
    const size_t mark = linesSoFar(), reports = queuedReports();
    const auto moved = std::chrono::steady_clock::now();
    ASSERT_EQ(world->UplinkSwitch("p").status, 0);
    ASSERT_TRUE(waitStatus(kPortalLine, mark, 10s)) << diagnostics();
    report((std::string("portal found after the move (") + how + ")").c_str(), secondsSince(moved));
    std::this_thread::sleep_for(10s);  // time for restarts and reports, should any come
    EXPECT_TRUE(showsNow(kPortalLine)) << diagnostics();
    EXPECT_EQ(restartsSince(mark), 0u) << diagnostics();
    EXPECT_EQ(queuedReports(), reports) << "reported behind the portal" << diagnostics();
    EXPECT_TRUE(pagesOpened().empty()) << "a page opened without the user's click";
    ASSERT_EQ(world->UplinkSwitch("a").status, 0);
    ASSERT_EQ(world->Portal("open").status, 0);
    ASSERT_TRUE(WaitFor([&] { return showsNow(kConnected); }, 45s)) << diagnostics();
  }
}

// A probe URL that names its host is looked up from the uplink's own resolver, around the tunnel:
// on a plain network the name gives the check host and the connect goes ahead; on a portal's
// network whose resolver answers every name with the portal, the probe meets the portal.
TEST_F(WorldPortal, AProbeHostByNameIsLookedUpAroundTheTunnel) {
  portalProbeUrl = "http://" + world->Fact("DOMESTIC2_HOST") + "/generate_204";
  startClient();
  ASSERT_TRUE(waitStatus(kConnected)) << diagnostics();
  ASSERT_EQ(world->Portal("redirect", true).status, 0);
  const size_t mark = linesSoFar();
  ASSERT_EQ(world->UplinkSwitch("p").status, 0);
  ASSERT_TRUE(waitStatus(kPortalLine, mark, 10s)) << diagnostics();
  click("登录网络…");
  ASSERT_TRUE(WaitFor([&] { return !pagesOpened().empty(); }, 10s)) << diagnostics();
  EXPECT_EQ(pagesOpened().at(0), "http://" + world->Fact("PORTAL_IP") + "/login?from=" + world->Fact("DOMESTIC2_HOST"))
      << "the portal saw the probe's host name";
}

// A connect on the portal's network: named within 10 s of the click, and no core is launched.
TEST_F(WorldPortal, AConnectOnAPortalNetworkIsNamedWithinSeconds) {
  ASSERT_EQ(world->Portal("redirect").status, 0);
  ASSERT_EQ(world->UplinkSwitch("p").status, 0);
  const auto clicked = std::chrono::steady_clock::now();
  startClient();  // with -connect: the click
  ASSERT_TRUE(waitStatus(kPortalLine, 0, 10s)) << diagnostics();
  report("portal found after a connect", secondsSince(clicked));
  EXPECT_EQ(cores(), 0) << "a core runs behind the portal";
  EXPECT_EQ(queuedReports(), 0u) << diagnostics();
}

// "登录网络…": the core stops, the stand-in browser gets the sign-in page, the test signs in, and the
// client is connected within 10 s of it, with foreign and domestic sites reachable.
TEST_F(WorldPortal, SigningInStopsTheCoreOpensThePageAndConnectsAfterTheSignIn) {
  startClient();
  ASSERT_TRUE(waitStatus(kConnected)) << diagnostics();
  // The world has no internet: the first core's rule-set downloads fail and may be reported.
  const size_t reports = queuedReports();
  ASSERT_EQ(world->Portal("redirect").status, 0);
  ASSERT_EQ(world->UplinkSwitch("p").status, 0);
  size_t mark = linesSoFar();
  ASSERT_TRUE(waitStatus(kPortalLine, 0, 10s)) << diagnostics();
  EXPECT_EQ(cores(), 1);
  click("登录网络…");
  ASSERT_TRUE(waitStatus(kWaiting, mark, 10s)) << diagnostics();
  ASSERT_TRUE(WaitFor([&] { return !pagesOpened().empty(); }, 5s)) << diagnostics();
  EXPECT_EQ(pagesOpened(), std::vector<std::string>{"http://" + world->Fact("PORTAL_IP") +
                                                    "/login?from=" + world->Fact("DOMESTIC2_IP")});
  EXPECT_TRUE(WaitFor([&] { return cores() == 0; }, 5s)) << "the core runs on during the sign-in";
  // The browser reaches the portal now that the tunnel is gone.
  const auto page =
      testing_support::Run(world->InClient({curl, "-s", "--max-time", "5", pagesOpened().at(0)}));
  EXPECT_NE(page.out.find("<form"), std::string::npos) << page.out;

  mark = linesSoFar();
  signInAtThePortal();
  const auto signedIn = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitStatus(kConnected, mark, 10s)) << diagnostics();
  report("connected after the sign-in", secondsSince(signedIn));
  EXPECT_TRUE(reaches("FOREIGN_IP", "/generate_204")) << diagnostics();
  EXPECT_TRUE(reaches("DOMESTIC2_IP", "/generate_204")) << diagnostics();
  EXPECT_EQ(queuedReports(), reports) << diagnostics();
}

// A portal that never lets go: the wait goes on quietly (under 1 % of a core), and "断开连接" ends it.
TEST_F(WorldPortal, APortalThatNeverLetsGoIsWaitedOnQuietlyUntilDisconnect) {
  ASSERT_EQ(world->Portal("page", false).status, 0);
  ASSERT_EQ(world->UplinkSwitch("p").status, 0);
  startClient();
  ASSERT_TRUE(waitStatus(kPortalLine, 0, 10s)) << diagnostics();
  click("登录网络…");
  ASSERT_TRUE(waitStatus(kWaiting, 0, 10s)) << diagnostics();
  const long ticks = cpuTicks();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(30s);
  const double share = static_cast<double>(cpuTicks() - ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                       secondsSince(began);
  EXPECT_LT(share, 0.01) << "the wait kept a core busy";
  EXPECT_TRUE(showsNow(kWaiting)) << diagnostics();
  EXPECT_EQ(cores(), 0);
  EXPECT_EQ(queuedReports(), 0u) << diagnostics();
  const size_t mark = linesSoFar();
  click("断开连接");
  ASSERT_TRUE(waitStatus("○ 未连接", mark, 10s)) << diagnostics();
}

// A network that answers nothing at all, the probe included, is "网络不可用", not a portal.
TEST_F(WorldPortal, ANetworkThatAnswersNothingIsNoNetworkNotAPortal) {
  startClient();
  ASSERT_TRUE(waitStatus(kConnected)) << diagnostics();
  ASSERT_EQ(world->Portal("silent").status, 0);
  const size_t mark = linesSoFar();
  ASSERT_EQ(world->UplinkSwitch("p").status, 0);
  ASSERT_TRUE(waitStatus("▲ 连接异常：网络不可用", mark, 30s)) << diagnostics();
  EXPECT_FALSE(waitStatus(kPortalLine, mark, 0s)) << diagnostics();
}

}  // namespace
