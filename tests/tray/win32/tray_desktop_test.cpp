// The tray kit in a real notification area: a stand-in client (tray_demo) on a Wine desktop of the
// test's own, driven from outside by tray_driver as a user would drive it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/core_firewall.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "tray/win32/wine_desktop.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing_support::BinPath;
using tray_test::Desktop;
using tray_test::Output;
using tray_test::Program;

// The icon's colours: grey while not connected, green while connected.
struct Colour {
  uint8_t r, g, b;
};
constexpr Colour kIdle{120, 120, 120};
constexpr Colour kConnected{22, 128, 84};

// One menu entry as the driver prints it, without its command id.
struct Row {
  int depth;
  std::string flags;
  std::string title;
};

// The client's menu, as the stand-in builds it.
std::vector<Row> clientMenu(const std::string& status, const std::string& connect, bool global,
                            bool signIn = false) {
  return {{0, "disabled", status},
          {0, signIn ? "-" : "hidden", "登录网络…"},
          {0, "separator", ""},
          {0, "-", connect},
          {0, "-", "立即检测网络"},
          {0, "separator", ""},
          {0, "submenu", "分流模式"},
          {1, global ? "-" : "checked", "智能分流（推荐）：国内直连，国外走 VPN"},
          {1, global ? "checked" : "-", "全部走 VPN"},
          {0, "-", "不走 VPN 的程序…"},
          {0, "-", "查看各网站走向"},
          {0, "separator", ""},
          {0, "-", "从剪贴板粘贴连接链接"},
          {0, "submenu", "更多"},
          {1, "-", "打开数据文件夹"},
          {1, "-", "打开内核日志"},
          {1, "checked", "发送错误报告（匿名）"},
          {1, "-", "开机自动启动并连接"},
          {1, "-", "关于 Tessevo"},
          {0, "separator", ""},
          {0, "-", "退出"}};
}

// The driver's lines for a menu: items are numbered from 1000 in the order they were added, which
// for this menu is top to bottom; separators have no command id, and an item left out keeps its id.
std::vector<std::string> menuLines(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  int id = 1000;
  for (const Row& r : rows) {
    const std::string number = r.flags == "separator" ? "0" : std::to_string(id++);
    if (r.flags == "hidden") continue;  // left out of the menu, but its id is taken
    out.push_back("item\t" + std::to_string(r.depth) + "\t" + number + "\t" + r.flags + "\t" + r.title);
  }
  return out;
}

// Pixels of a colour in the bottom-right corner of the desktop, where its first tray icon sits.
size_t iconPixels(const std::string& png, Colour c) {
  const std::optional<tray_test::Image> img = tray_test::ReadPng("Z:" + png);
  if (!img) return 0;
  return img->CountNear(img->width - 24, img->height - 24, 24, 24, c.r, c.g, c.b, 12);
}

// Screenshots stay in the build folder as artefacts of the run.
std::string artefact(const std::string& name) {
  const std::string dir = std::string(HALVARN_TEST_ARTEFACT_DIR) + "/tray";
  std::filesystem::create_directories("Z:" + dir);
  return dir + "/" + name;
}

// What the stand-in printed, for failure messages.
std::string printed(Program& p) {
  std::string out;
  for (const std::string& l : p.Lines()) out += l + " | ";
  return "printed: " + out + "error output: " + p.Err();
}

class TrayDesktop : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = tray_test::NoDisplayReason();
    if (!why.empty()) GTEST_SKIP() << why;
    desktop_ = std::make_unique<Desktop>();
    ASSERT_EQ(desktop_->Error(), "");
  }

  Output driver(std::vector<std::string> args) {
    args.insert(args.begin(), BinPath("tray_driver"));
    return tray_test::RunOn(*desktop_, args);
  }

  // The icon's pixels in shot. The notification area draws an icon a moment after it has taken
  // it, and a screenshot taken at once under load may not show it yet: while they are missing, the
  // desktop is shot again (beside shot, without the menu) for up to 5 s.
  size_t shownIconPixels(const std::string& shot, Colour c) {
    size_t n = iconPixels(shot, c);
    const std::string again = shot.substr(0, shot.size() - 4) + "-again.png";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (n <= 30 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (driver({"screenshot", "Z:" + again}).status != 0) break;
      n = iconPixels(again, c);
    }
    return n;
  }

  std::unique_ptr<Desktop> desktop_;
};

TEST_F(TrayDesktop, MenuClicksAndUpdatesFromOtherTasks) {
  // 126 UTF-16 units, then a character of two: the notification area keeps 127 units, so the
  // cut falls between the two halves of the pair and the whole character must go.
  std::string body;
  for (int i = 0; i < 116; ++i) body += "连";
  const std::string longTip = "Tessevo · " + body + "😀尾";
  const std::string cutTip = "Tessevo · " + body;

  Program demo(*desktop_, {BinPath("tray_demo"), "--tooltip", longTip});
  ASSERT_TRUE(demo.Started()) << demo.Err();
  ASSERT_TRUE(demo.WaitLine("ready")) << printed(demo);

  const std::string shot = artefact("menu.png");
  Output r = driver({"wait-icon", "tooltips", "menu", "screenshot", "Z:" + shot, "close"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::cout << "screenshot of the tray icon with its open menu: " << shot << std::endl;
  EXPECT_THAT(r.With("icon"), ElementsAre("icon present"));
  EXPECT_THAT(r.With("tooltip\t"), ElementsAre("tooltip\t" + cutTip));
  EXPECT_THAT(r.With("item\t"), ElementsAreArray(menuLines(clientMenu("○ 未连接", "连接", false))));
  EXPECT_GT(shownIconPixels(shot, kIdle), 30u) << "the grey icon is not in the notification area of " << shot;

  // A click reaches the command loop; the stand-in then changes the status, the connect item, the
  // icon and the tooltip from a task of its own.
  ASSERT_TRUE(demo.WaitLine("waiting", 1)) << printed(demo);
  r = driver({"click", "连接"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.With("clicked"), ElementsAre("clicked\t1002\t连接"));
  ASSERT_TRUE(demo.WaitLine("click\t连接")) << printed(demo);
  ASSERT_TRUE(demo.WaitLine("state\tconnected")) << printed(demo);

  // The command loop itself ticks one mode and unticks the other. A left click on the icon and
  // Enter on it open the menu as well as a right click.
  ASSERT_TRUE(demo.WaitLine("waiting", 2)) << printed(demo);
  r = driver({"--event", "key", "menu", "close", "--event", "select", "click", "全部走 VPN"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(demo.WaitLine("mode\tglobal")) << printed(demo);

  const std::string connectedShot = artefact("menu-connected.png");
  r = driver({"menu", "tooltips", "screenshot", "Z:" + connectedShot, "close"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.With("item\t"),
              ElementsAreArray(menuLines(clientMenu("● 已连接（演示 & 测试）", "断开连接", true, true))));
  EXPECT_THAT(r.With("tooltip\t"), ElementsAre("tooltip\tTessevo · 已连接（演示 & 测试）"));
  EXPECT_GT(shownIconPixels(connectedShot, kConnected), 30u) << "the green icon is not shown in " << connectedShot;

  // Explorer restarting empties the notification area and announces "TaskbarCreated".
  r = driver({"taskbar-created", "wait-icon", "tooltips"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.With("tooltip\t"), ElementsAre("tooltip\tTessevo · 已连接（演示 & 测试）"));

  // A box the command loop opens is read and closed from outside; the loop goes on after it.
  ASSERT_TRUE(demo.WaitLine("waiting", 3)) << printed(demo);
  r = driver({"click", "关于 Tessevo", "wait-box", "boxes", "close-boxes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.With("box\t"), ElementsAre("box\tinformation\t关于 Tessevo\tTessevo 演示\\n内核：sing-box"));
  EXPECT_THAT(r.With("closed"), ElementsAre("closed\t1"));
  ASSERT_TRUE(demo.WaitLine("box closed")) << printed(demo);

  // Neither the disabled status line nor an item that only opens a submenu takes a click, also
  // not as a bare command; the next real click still arrives.
  ASSERT_TRUE(demo.WaitLine("waiting", 4)) << printed(demo);
  r = driver({"click", "● 已连接（演示 & 测试）"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("disabled"));
  r = driver({"command", "1000", "command", "1004", "click", "退出"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(demo.Wait(), 0) << printed(demo);
  std::vector<std::string> clicks;
  for (const std::string& l : demo.Lines()) {
    if (l.starts_with("click\t")) clicks.push_back(l);
  }
  EXPECT_THAT(clicks, ElementsAre("click\t连接", "click\t全部走 VPN", "click\t关于 Tessevo", "click\t退出"));
}

// The icon's callback comes from every integrity level, so any program can post it: the menu
// opens only while the shell's taskbar is in front, as it is after a click or a key on the icon,
// and not for a program that posts it with a window of its own in front.
TEST_F(TrayDesktop, OnlyTheShellsCallbackOpensTheMenu) {
  Program demo(*desktop_, {BinPath("tray_demo")});
  ASSERT_TRUE(demo.Started()) << demo.Err();
  ASSERT_TRUE(demo.WaitLine("ready")) << printed(demo);
  Output r = driver({"wait-icon", "forged-menu"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.With("menu "), ElementsAre("menu not opened"));
  r = driver({"menu", "close", "click", "退出"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.With("item\t").empty());
  EXPECT_EQ(demo.Wait(), 0) << printed(demo);
}

// Windows tells every top-level window of a sleep and a wake-up; the kit's hidden window passes
// them on to the client, here posted from another process as the system would send them.
TEST_F(TrayDesktop, SleepAndWakeUpReachTheKitsPowerEvents) {
  Program demo(*desktop_, {BinPath("tray_demo")});
  ASSERT_TRUE(demo.Started()) << demo.Err();
  ASSERT_TRUE(demo.WaitLine("ready")) << printed(demo);
  Output r = driver({"wait-window", "suspend", "resume"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(demo.WaitLine("power\tresumed", 2)) << printed(demo);
  r = driver({"close-window"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(demo.Wait(), 0) << printed(demo);
  std::vector<std::string> power;
  for (const std::string& l : demo.Lines())
    if (l.starts_with("power\t")) power.push_back(l);
  EXPECT_THAT(power, ElementsAre("power\tsuspending", "power\tresumed", "power\tresumed"));
}

// However the tray ends, the icon is gone by the time the exit callback runs, the callback runs
// once (on the loop's thread only when the session or the window ended it), updates made inside
// it do not wait for the loop, and the loop, the command loop and the program end.
struct Ending {
  const char* name;
  std::vector<std::string> command;
  const char* exitThread;
  std::vector<std::string> session;  // what the kit told of the session's end, before the exit
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class TrayEnding : public TrayDesktop, public testing::WithParamInterface<Ending> {};

TEST_P(TrayEnding, RemovesTheIconThenExitsOnce) {
  Program demo(*desktop_, {BinPath("tray_demo"), "--hold-exit"});
  ASSERT_TRUE(demo.Started()) << demo.Err();
  ASSERT_TRUE(demo.WaitLine("ready")) << printed(demo);
  ASSERT_TRUE(demo.WaitLine("waiting")) << printed(demo);

  std::vector<std::string> args = {"wait-icon"};
  args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
  Output r = driver(args);
  ASSERT_EQ(r.status, 0) << r.err;

  // The exit callback holds here until the test lets it go on.
  ASSERT_TRUE(demo.WaitLine("exit held")) << printed(demo);
  r = driver({"icon"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.With("icon"), ElementsAre("icon absent"));
  demo.WriteLine("go");

  EXPECT_EQ(demo.Wait(), 0) << printed(demo);
  const std::vector<std::string> lines = demo.Lines();
  std::vector<std::string> ending;
  for (const std::string& l : lines) {
    if (l.starts_with("exit") || l.ends_with("ended") || l.starts_with("session\t")) ending.push_back(l);
  }
  std::vector<std::string> expected = GetParam().session;
  for (const std::string& l :
       {std::string("exit callback\t") + GetParam().exitThread, std::string("exit held"),
        std::string("exit done"), std::string("loop ended"), std::string("commands ended")})
    expected.push_back(l);
  EXPECT_EQ(ending, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TrayEnding,
    testing::Values(Ending{"QuitFromTheMenu", {"click", "退出"}, "other thread", {}},
                    Ending{"LogOff", {"end-session"}, "loop thread", {"session\tasked", "session\tnow"}},
                    Ending{"WindowClosed", {"close-window"}, "loop thread", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The shipped client itself on the desktop, with a data folder of the test's own and no profile:
// its icon and menu appear, its commands open their boxes, and quitting ends it with status 0.
TEST_F(TrayDesktop, TheClientsOwnTray) {
  testing_support::Sandbox data;
  testing_support::ScopedEnv localAppData("LOCALAPPDATA", data.Path());
  Program client(*desktop_, {BinPath("halvarn-vpn")});
  ASSERT_TRUE(client.Started()) << client.Err();

  // The build folder is a copy without an installer: its first start adds the core's firewall
  // rule (Wine's netsh takes any command) and says so, once, beside the tray.
  Output r = driver({"--timeout", "30000", "wait-box", "boxes", "close-boxes"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.With("box\t").size(), 1u) << r.out;
  EXPECT_EQ(r.With("box\t")[0], std::string("box\tinformation\tTessevo\t") + app::kCoreFirewallNotice);

  const std::string shot = artefact("client-menu.png");
  r = driver({"--timeout", "30000", "wait-icon", "tooltips", "menu", "screenshot", "Z:" + shot, "close"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::cout << "screenshot of the client's tray icon with its open menu: " << shot << std::endl;
  EXPECT_THAT(r.With("tooltip\t"), ElementsAre("tooltip\tTessevo · 未连接"));
  std::vector<Row> rows = clientMenu("○ 未配置：请先粘贴连接链接", "连接", false);
  EXPECT_THAT(r.With("item\t"), ElementsAreArray(menuLines(rows)));
  EXPECT_GT(shownIconPixels(shot, kIdle), 30u) << "the grey icon is not in the notification area of " << shot;

  // Without a profile, connecting fails with the error and the hint; the about box names the core.
  r = driver({"click", "连接", "wait-box", "boxes", "close-boxes"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.With("box\t").size(), 1u) << r.out;
  EXPECT_THAT(r.With("box\t")[0], testing::StartsWith("box\terror\tTessevo\t连接失败："));
  EXPECT_THAT(r.With("box\t")[0], HasSubstr("请以管理员身份运行（需要创建虚拟网卡）。"));
  r = driver({"click", "关于 Tessevo", "wait-box", "boxes", "close-boxes"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.With("box\t").size(), 1u) << r.out;
  EXPECT_THAT(r.With("box\t")[0], testing::StartsWith("box\tinformation\t关于 Tessevo\tTessevo "));
  EXPECT_THAT(r.With("box\t")[0], HasSubstr("内核：sing-box "));

  r = driver({"click", "退出", "wait-gone"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(client.Wait(), 0) << printed(client);
  // The start made the data folder's files; nothing else was written.
  EXPECT_TRUE(std::filesystem::exists(data / "HalvarnVPN/settings.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "HalvarnVPN/bypass.txt"));
  EXPECT_FALSE(std::filesystem::exists(data / "HalvarnVPN/profile.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "HalvarnVPN/firewall.txt"));  // the rule's note: not again
}

}  // namespace
