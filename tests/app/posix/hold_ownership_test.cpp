// The shipped Linux client and a traffic hold it did not take: a launch that is not the tray (an
// import, the usage text, a second copy the running one turns away) leaves it alone, also through
// its guardian once it has ended; a tray start ends one whose owner was killed with its guardian.
// Everything runs inside a network namespace the test makes.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/posix/hold_host.h"
#include "support/posix/net_namespace.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HoldHost;
using testing_support::HoldRules;
using testing_support::NetNamespace;

const std::string kLink =
    "vless://bf000d23-0752-40b4-affe-68f7707a9661@vpn.example.net:8443?security=reality&"
    "sni=www.example.com&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0123abcd&type=tcp";

class HoldOwnership : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testing_support::NetNamespaceUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string error;
    ns = NetNamespace::Make(error);
    ASSERT_NE(ns, nullptr) << error;
  }

  // halvarn-vpn inside the namespace, with the sandbox as its data folder's parent and no desktop.
  testing_support::RunSpec launch(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {testing_support::BinPath("halvarn-vpn")};
    argv.insert(argv.end(), args.begin(), args.end());
    return {
        .argv = ns->CommandInside(argv),
        .env = {{"LOCALAPPDATA", box.Path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
        .timeoutMs = 60000};
  }
  std::unique_ptr<testing_support::Child> startTray() const {
    auto run = launch({});
    run.keepInputOpen = true;
    return testing_support::Start(run);
  }
  static void quit(testing_support::Child& tray) {
    EXPECT_TRUE(tray.Write("退出\n"));
    tray.CloseInput();
    const auto done = tray.Wait();
    EXPECT_EQ(done.status, 0) << done.out << done.err;
  }
  // Waits until the guardians inside the namespace are exactly these.
  bool guardiansAre(std::vector<int> pids) const {
    std::sort(pids.begin(), pids.end());
    return testing_support::WaitFor([&] { return ns->ProcessesNamed("halvarn-guard") == pids; }, 10s);
  }

  testing_support::Sandbox box;
  std::unique_ptr<NetNamespace> ns;
};

TEST_F(HoldOwnership, LaunchesThatAreNotTheTrayLeaveAnotherProcesssHold) {
  // The running tray copy holds the single-instance claim, and ends any stale hold as it starts:
  // before the holds below are taken.
  auto tray = startTray();
  ASSERT_TRUE(testing_support::WaitForOutput(*tray, "○ 未连接", 60s)) << tray->Errors();
  const std::vector<int> trayGuardians = ns->ProcessesNamed("halvarn-guard");
  ASSERT_EQ(trayGuardians.size(), 1u);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;  // on standard error, which shows the road it took
  };
  const Case cases[] = {
      {"import", {"-import", kLink}, "配置已导入。"},
      {"usage text", {"--help"}, "Usage of halvarn-vpn:"},
      {"second tray copy", {}, "Tessevo 已在运行。"},
      {"second tray copy asked to connect", {"-connect"}, "Tessevo 已在运行。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldHost holder(*ns, HoldHost::Mode::Holds);
    ASSERT_NE(holder.Guardian(), 0) << holder.Errors();
    const std::string held = HoldRules(*ns);
    ASSERT_NE(held, "");
    const auto r = testing_support::Run(launch(c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Its guardian has read the end of its lifeline and gone.
    ASSERT_TRUE(guardiansAre({trayGuardians[0], holder.Guardian()}));
    EXPECT_EQ(HoldRules(*ns), held);
    // The holder's own guardian ends it, before the next case takes one.
    holder.Kill();
    ASSERT_TRUE(guardiansAre(trayGuardians));
    EXPECT_EQ(HoldRules(*ns), "");
  }

  // A tray copy that never held leaves the hold alone on the way out as well.
  HoldHost holder(*ns, HoldHost::Mode::Holds);
  ASSERT_NE(holder.Guardian(), 0) << holder.Errors();
  const std::string held = HoldRules(*ns);
  quit(*tray);
  ASSERT_TRUE(guardiansAre({holder.Guardian()}));
  EXPECT_EQ(HoldRules(*ns), held);
}

TEST_F(HoldOwnership, ATrayStartEndsAHoldWhoseOwnerWasKilledWithItsGuardian) {
  HoldHost holder(*ns, HoldHost::Mode::Holds);
  ASSERT_NE(holder.Guardian(), 0) << holder.Errors();
  holder.KillWithItsGuardian();
  ASSERT_NE(HoldRules(*ns), "") << "the hold should be left behind";

  // An import is not the tray: the hold stays until a tray start.
  const auto imported = testing_support::Run(launch({"-import", kLink}));
  EXPECT_EQ(imported.status, 0) << imported.err;
  ASSERT_TRUE(guardiansAre({}));
  ASSERT_NE(HoldRules(*ns), "");

  auto tray = startTray();
  // The tray ends a stale hold before it shows its first status.
  ASSERT_TRUE(testing_support::WaitForOutput(*tray, "○ 未连接", 60s)) << tray->Errors();
  EXPECT_EQ(HoldRules(*ns), "");
  quit(*tray);
}

}  // namespace
