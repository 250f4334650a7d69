// The tray's menu, state display and every command, with a scripted kit and the stand-in core.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/icons.h"
#include "app/msg.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/tray_menu.h"
#include "app/scripted_tray.h"
#include "runner/bypass_list.h"
#include "runner/runner_world.h"
#include "support/loopback_http_server.h"
#include "support/recording_scheduler.h"

namespace {

using namespace runner_test;
using testing_support::HttpReply;
using testing_support::WaitFor;
using tray_test::ScriptedItem;
using tray_test::ScriptedKit;

struct Box {
  std::string title, text;
  bool error;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "{" << b.title << ", " << b.text << ", " << b.error << "}";
}

// Ends a tray on its own road the two ways a user's tray ends: the session ends, or the quit item.
void endTray(ScriptedKit& kit, bool sessionEnd) {
  if (sessionEnd) {
    kit.EndSession();
  } else if (!kit.ClickWhenReady("退出")) {
    ADD_FAILURE() << "the quit item took no click";
    kit.EndSession();
  }
}

const std::string kLink =
    "vless://bf000d23-0752-40b4-affe-68f7707a9661@127.0.0.1:8443?security=reality&"
    "sni=www.example.com&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0123abcd&type=tcp#HK%201";

class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    app::settings() = app::Settings{};
    app::settings().InstallID = "0b5e6f10-1111-4222-8333-444455556666";
    site.SetReply(HttpReply::Status(204));
    foreign.SetReply(HttpReply::Status(204));
    w.checkSites(site, foreign, site);
    app::SetMessageHook([this](const std::string& title, const std::string& text, bool error) {
      std::unique_lock lock(mu);
      boxes.push_back({title, text, error});
      changed.notify_all();
      // A box the test holds open keeps its task waiting, as a real modal box would.
      changed.wait(lock, [this] { return !holdBoxes; });
    });
  }
  // The menu over the world's runner, made with the test's clipboard and opener when first used,
  // so that a test sets the runner's configuration before.
  app::TrayMenu* menuMade() {
    if (madeMenu) return madeMenu.get();
    madeMenu = std::make_unique<app::TrayMenu>(kit, w.r, w.dataDir());
    madeMenu->clipboardText = [this]() -> base::Result<std::string> {
      std::lock_guard lock(mu);
      if (!clipboard) return base::Fail("no text");
      return *clipboard;
    };
    madeMenu->open = [this](platform::OpenAs as, const std::string& path) {
      std::lock_guard lock(mu);
      opened.emplace_back((as == platform::OpenAs::Editor ? "editor " : "folder ") + path);
    };
    madeMenu->openPage = [this](const std::string& url) {
      std::lock_guard lock(mu);
      opened.emplace_back("page " + url);
    };
    madeMenu->watchInterval = 20ms;
    madeMenu->scheduler = scheduler;
    madeMenu->logonTask = kLogonTask;
    return madeMenu.get();
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      holdBoxes = false;
    }
    changed.notify_all();
    if (tray.joinable()) {
      if (kit.exitCalls == 0) kit.ClickWhenReady("退出");
      tray.join();
    }
    if (madeMenu) {
      EXPECT_TRUE(madeMenu->WaitIdle(20s));
    }
    w.r->Listen(nullptr);
    app::SetMessageHook(nullptr);
  }

  void startTray(bool connect = false) {
    (void)menuMade();  // here, not on the tray's thread
    tray = std::thread([this, connect] {
      kit.Run([this, connect] { menu->onReady(connect); },
              [this] {
                ++exits;
                w.r->Stop();
              });
    });
    ASSERT_TRUE(WaitFor([&] { return kit.Find("退出") != nullptr; }));
  }
  std::string statusLine() const { return kit.Entries().at(0)->Title(); }
  std::vector<Box> Boxes() {
    std::lock_guard lock(mu);
    return boxes;
  }
  bool waitBoxes(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return boxes.size() >= n; });
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }
  void setClipboard(std::optional<std::string> text) {
    std::lock_guard lock(mu);
    clipboard = std::move(text);
  }
  bool connectAndWait() {
    return kit.ClickWhenReady("连接") &&
           WaitFor([&] { return statusLine().starts_with("● 已连接 · "); }, 20s);
  }
  // The status line, the sign-in item (hidden but there), a separator, then the connect item.
  std::string connectTitle() const { return kit.Entries().at(3)->Title(); }
  // The three user actions that restart a run: a mode choice, an edit of the bypass list (the
  // i-th, so each one changes the list) and an import.
  void restartBy(const std::string& action, int i) {
    if (action == "mode") {
      ASSERT_TRUE(kit.ClickWhenReady(i % 2 == 0 ? "全部走 VPN" : "智能分流（推荐）：国内直连，国外走 VPN"));
    } else if (action == "bypass") {
      const size_t opened = Opened().size();
      ASSERT_TRUE(kit.ClickWhenReady("不走 VPN 的程序…"));
      ASSERT_TRUE(WaitFor([&] { return Opened().size() > opened; }));
      // On Windows a replace fails while the watcher has the file open for a read: try again.
      const std::string list = std::string(runner::kBypassHeader) + "edit" + std::to_string(i) + ".exe\n";
      ASSERT_TRUE(WaitFor([&] { return base::WriteFileAtomic(w.data("bypass.txt"), list).has_value(); }));
    } else {
      setClipboard(kLink);
      ASSERT_TRUE(kit.ClickWhenReady("从剪贴板粘贴连接链接"));
    }
  }
  // Quits the tray and waits for every task it started, so that no box can still come.
  void quitAndSettle() {
    ASSERT_TRUE(kit.ClickWhenReady("退出"));
    tray.join();
    ASSERT_TRUE(menu->WaitIdle(20s));
  }

  const platform::LogonTaskEntry kLogonTask{"PC\\alice", "C:\\Program Files\\Tessevo\\halvarn-vpn.exe"};
  std::shared_ptr<testing_support::RecordingScheduler> scheduler =
      std::make_shared<testing_support::RecordingScheduler>();
  RunnerWorld w;
  testing_support::LoopbackHttpServer site;     // the core's and the domestic checks
  testing_support::LoopbackHttpServer foreign;  // the foreign check, which goes direct
  ScriptedKit kit;
  struct LazyMenu {
    TrayTest& t;
    app::TrayMenu* operator->() const { return t.menuMade(); }
  } menu{*this};
  std::unique_ptr<app::TrayMenu> madeMenu;
  std::thread tray;
  std::atomic<int> exits{0};

  std::mutex mu;
  std::condition_variable changed;
  std::vector<Box> boxes;
  std::vector<std::string> opened;
  std::optional<std::string> clipboard;
  bool holdBoxes = false;
};

TEST_F(TrayTest, MenuInOrderWithItsInitialState) {
  struct Case {
    std::string mode;
    bool reporting, profile;
  };
  for (const Case& c : {Case{"global", false, false}, Case{"", true, true}, Case{"smart", true, false}}) {
    SCOPED_TRACE(c.mode);
    app::settings().Mode = c.mode;
    app::settings().ErrorReporting = c.reporting;
    if (c.profile) w.importProfile();
    ScriptedKit k;
    app::TrayMenu m(k, w.r, w.dataDir());
    m.scheduler = scheduler;
    std::thread t([&] { k.Run([&] { m.onReady(false); }, [] {}); });
    ASSERT_TRUE(WaitFor([&] { return k.Find("退出") != nullptr; }));
    std::vector<std::string> got;
    for (ScriptedItem* e : k.Entries()) {
      if (e == nullptr) {
        got.push_back("---");
        continue;
      }
      std::string row = (e->parent ? "  " : "") + e->Title();
      if (!e->tooltip.empty()) row += " | " + e->tooltip;
      if (e->checkbox) row += e->Checked() ? " [x]" : " [ ]";
      if (e->Disabled()) row += " (disabled)";
      if (!e->Visible()) row += " (hidden)";
      got.push_back(row);
    }
    const bool global = c.mode == "global";
    const std::vector<std::string> want = {
        std::string(c.profile ? "○ 未连接" : "○ 未配置：请先粘贴连接链接") + " (disabled)",
        "登录网络… | 打开此网络的登录页；登录后自动重新连接 (hidden)",
        "---",
        "连接 | 连接 / 断开连接",
        "立即检测网络 | 检测服务器、国外网站、国内网站是否通",
        "---",
        "分流模式",
        std::string("  智能分流（推荐）：国内直连，国外走 VPN") + (global ? " [ ]" : " [x]"),
        std::string("  全部走 VPN | 国内网站也经美国，较慢") + (global ? " [x]" : " [ ]"),
        "不走 VPN 的程序… | 编辑名单（如直播伴侣.exe），保存后自动生效",
        "查看各网站走向 | 列出连接以来访问过的网站，以及走直连还是 VPN",
        "---",
        "从剪贴板粘贴连接链接 | 粘贴 vless:// 链接或 JSON 配置",
        "更多",
        "  打开数据文件夹",
        "  打开内核日志",
        std::string("  发送错误报告（匿名） | 匿名、已脱敏的错误报告") + (c.reporting ? " [x]" : " [ ]"),
        "  开机自动启动并连接 | 登录 Windows 时自动启动并连接，之后不再询问管理员权限 [ ]",
        "  关于 Tessevo",
        "---",
        "退出",
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(k.Icon(), app::IconIdle());
    EXPECT_EQ(k.Tooltip(), "Tessevo · 未连接");
    k.ClickWhenReady("退出");
    t.join();
    EXPECT_TRUE(m.WaitIdle(10s));
    (void)base::RemoveFile(w.r->Config().ProfilePath());  // the next round starts without one; none is fine
  }
}

TEST_F(TrayTest, StateChangesSetTheLineTooltipIconAndConnectTitle) {
  w.importProfile();
  startTray();
  runner::Snapshot connected;
  connected.status.state = State::Connected;
  connected.status.phase = runner::Phase::Up;
  connected.health.Core = connected.health.Foreign = connected.health.CN = true;
  connected.health.At = std::chrono::system_clock::now();
  runner::Snapshot connecting;
  connecting.status.state = State::Connecting;
  connecting.status.phase = runner::Phase::Preparing;
  runner::Snapshot gaveUp;
  gaveUp.status.reason = runner::Reason::GaveUp;
  struct Case {
    runner::Snapshot snap;
    std::string line, tooltip;
    bool connectedIcon;
    std::string connectTitle;
  };
  const Case cases[] = {
      {connecting, "○ 正在连接…", "Tessevo · 正在连接…", false, "断开连接"},
      {connected, "● 已连接 · 智能分流", "Tessevo · 已连接 · 智能分流", true, "断开连接"},
      {gaveUp, "○ 已断开：core exited: see core.log", "Tessevo · 已断开：core exited: see core.log", false, "连接"},
  };
  for (const Case& c : cases) {
    menu->onState(c.snap);
    EXPECT_EQ(statusLine(), c.line);
    EXPECT_EQ(kit.Tooltip(), c.tooltip);
    EXPECT_EQ(kit.Icon(), c.connectedIcon ? app::IconConnected() : app::IconIdle());
    EXPECT_EQ(connectTitle(), c.connectTitle);
  }
}

// A connect behind a portal: the line names it and "登录网络…" appears under it; the click ends the
// core's run, opens the sign-in page, says it waits, and the item goes; once the portal lets go the
// client is connected by itself.
TEST_F(TrayTest, APortalOffersTheSignInWhichOpensThePageAndConnectsOnceDone) {
  w.cfg().portalSignInInterval = w.cfg().portalRecheck = 50ms;
  w.SetPortal({.kind = runner::PortalFinding::Kind::Portal, .signIn = "http://10.1.0.1/login"});
  w.importProfile();
  startTray();
  ScriptedItem* signIn = kit.Find("登录网络…");
  ASSERT_NE(signIn, nullptr);
  EXPECT_FALSE(signIn->Visible());
  ASSERT_TRUE(kit.ClickWhenReady("连接"));
  ASSERT_TRUE(WaitFor([&] { return statusLine() == "▲ 连接异常：此网络需要登录"; })) << statusLine();
  EXPECT_TRUE(signIn->Visible());
  EXPECT_EQ(kit.Tooltip(), "Tessevo · 连接异常：此网络需要登录");
  EXPECT_EQ(connectTitle(), "断开连接");

  ASSERT_TRUE(kit.ClickWhenReady("登录网络…"));
  ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); }));
  EXPECT_EQ(Opened(), std::vector<std::string>{"page http://10.1.0.1/login"});
  EXPECT_EQ(statusLine(), "○ 等待登录网络…");
  EXPECT_FALSE(signIn->Visible());
  EXPECT_EQ(connectTitle(), "断开连接");
  EXPECT_EQ(w.launches(), 0);

  w.SetPortal({.kind = runner::PortalFinding::Kind::Open});
  ASSERT_TRUE(WaitFor([&] { return statusLine().starts_with("● 已连接 · "); }, 20s)) << statusLine();
  EXPECT_TRUE(Boxes().empty()) << "a box came during the sign-in";
}

TEST_F(TrayTest, ConnectDisconnectAndProbeSummary) {
  w.importProfile();
  startTray();
  ASSERT_TRUE(kit.ClickWhenReady("立即检测网络"));
  ASSERT_TRUE(waitBoxes(1));
  EXPECT_EQ(Boxes()[0], (Box{"Tessevo", "还没有连接。", false}));

  ASSERT_TRUE(connectAndWait()) << statusLine();
  EXPECT_EQ(kit.Icon(), app::IconConnected());
  EXPECT_EQ(kit.Find("断开连接") != nullptr, true);
  ASSERT_TRUE(kit.ClickWhenReady("立即检测网络"));
  ASSERT_TRUE(waitBoxes(2));
  EXPECT_EQ(Boxes()[1].title, "Tessevo 检测结果");
  EXPECT_NE(Boxes()[1].text.find("\n最近检测：服务器 ✓　国外(经VPN) ✓　国内(直连) ✓　延迟 "), std::string::npos);

  ASSERT_TRUE(kit.ClickWhenReady("断开连接"));
  ASSERT_TRUE(WaitFor([&] { return statusLine() == "○ 未连接"; }));
  EXPECT_EQ(connectTitle(), "连接");
  EXPECT_FALSE(testing_support::ProcessAlive(w.corePids().at(0)));
}

// The check item runs a cycle of its own and shows what it found: with no ordinary cycle due, a
// site that fails after the connect, or a machine without any way out, is in the box.
TEST_F(TrayTest, TheCheckItemShowsTheNetworkAsItIsNow) {
  w.cfg().healthIntervalConnected = w.cfg().healthIntervalOther = w.cfg().healthIntervalNoNetwork = 1h;
  w.importProfile();
  startTray();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string line;
  };
  const Case cases[] = {
      {"the foreign site fails", [&] { foreign.SetReply(HttpReply::Status(503)); },
       "最近检测：服务器 ✓　国外(经VPN) ✗　国内(直连) ✓"},
      {"no way out", [&] { w.uplink = false; }, "最近检测：网络不可用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foreign.SetReply(HttpReply::Status(204));
    w.uplink = true;
    ASSERT_TRUE(connectAndWait()) << statusLine();
    c.change();
    const size_t n = Boxes().size();
    ASSERT_TRUE(kit.ClickWhenReady("立即检测网络"));
    ASSERT_TRUE(waitBoxes(n + 1));
    const Box box = Boxes().back();
    EXPECT_EQ(box.title, "Tessevo 检测结果");
    EXPECT_EQ(box.text.substr(box.text.find('\n') + 1), c.line) << box.text;
    ASSERT_TRUE(kit.ClickWhenReady("断开连接"));
    ASSERT_TRUE(WaitFor([&] { return statusLine() == "○ 未连接"; }));
  }
}

// While a slow check runs the item says so, and a click on it then starts nothing: one box per
// check, and the item offers the check again once it has ended.
TEST_F(TrayTest, AClickDuringASlowCheckOpensNoSecondBox) {
  w.cfg().probeTimeout = 10s;  // the held reply stays within the check's limit
  w.cfg().healthIntervalConnected = w.cfg().healthIntervalOther = 1h;  // only the click checks
  w.importProfile();
  startTray();
  ASSERT_TRUE(connectAndWait()) << statusLine();
  // The foreign site answers once the test lets it, or once the test has ended.
  auto hold = std::make_shared<std::atomic<bool>>(true);
  struct Release {
    std::shared_ptr<std::atomic<bool>> hold;
    ~Release() { *hold = false; }
  } release{hold};
  const size_t before = foreign.RequestCount();
  foreign.SetHandler([hold](const testing_support::HttpRequestRecord&) {
    WaitFor([&] { return !hold->load(); }, 20s);
    return HttpReply::Status(204);
  });
  ScriptedItem* item = kit.Find("立即检测网络");
  ASSERT_TRUE(kit.ClickWhenReady("立即检测网络"));
  ASSERT_TRUE(foreign.WaitForRequests(before + 1)) << "the check never reached the foreign site";
  EXPECT_EQ(item->Title(), "正在检测…");
  ASSERT_TRUE(WaitFor([&] { return kit.Clicks().Click(item); })) << "the loop took no second click";
  *hold = false;
  ASSERT_TRUE(waitBoxes(1));
  ASSERT_TRUE(WaitFor([&] { return item->Title() == "立即检测网络"; }));
  EXPECT_FALSE(item->Disabled());
  quitAndSettle();
  EXPECT_EQ(Boxes().size(), 1u);
}

TEST_F(TrayTest, FailedConnectShowsTheError) {
  startTray();  // no profile
  ASSERT_TRUE(kit.ClickWhenReady("连接"));
  ASSERT_TRUE(waitBoxes(1));
  EXPECT_EQ(Boxes()[0],
            (Box{"Tessevo", "连接失败：no profile imported yet\n\n请以管理员身份运行（需要创建虚拟网卡）。", true}));
  EXPECT_EQ(statusLine(), "○ 已断开：no profile imported yet");
}

TEST_F(TrayTest, ModeChoiceSavesAndReconnects) {
  w.importProfile();
  startTray();
  // While disconnected: saved, ticked, no core started.
  ASSERT_TRUE(kit.ClickWhenReady("全部走 VPN"));
  ASSERT_TRUE(WaitFor([&] { return kit.Find("全部走 VPN")->Checked(); }));
  EXPECT_FALSE(kit.Find("智能分流（推荐）：国内直连，国外走 VPN")->Checked());
  EXPECT_EQ(nlohmann::json::parse(w.box.Read("data/settings.json"))["mode"], "global");
  ASSERT_TRUE(WaitFor([&] { return w.r->Mode() == "global"; }));
  EXPECT_EQ(w.launches(), 0);

  ASSERT_TRUE(connectAndWait());
  EXPECT_EQ(statusLine().substr(0, std::string("● 已连接 · 全部走 VPN").size()), "● 已连接 · 全部走 VPN");
  // While connected the run restarts with the new mode, and a click on the ticked item does too.
  ASSERT_TRUE(kit.ClickWhenReady("智能分流（推荐）：国内直连，国外走 VPN"));
  ASSERT_TRUE(WaitFor([&] { return w.launches() == 2 && statusLine().starts_with("● 已连接 · 智能分流"); }, 20s));
  EXPECT_EQ(nlohmann::json::parse(w.box.Read("data/settings.json"))["mode"], "smart");
  ASSERT_TRUE(kit.ClickWhenReady("智能分流（推荐）：国内直连，国外走 VPN"));
  ASSERT_TRUE(WaitFor([&] { return w.launches() == 3; }, 20s)) << "a click on the ticked mode reconnects too";
}

TEST_F(TrayTest, BypassListIsAppliedOnceWhenStableAndNeverWhenReverted) {
  // Reads far enough apart that a stalled write of the test never looks like a stable list.
  menu->watchInterval = 100ms;
  w.importProfile();
  startTray();
  ASSERT_TRUE(connectAndWait());
  ASSERT_TRUE(kit.ClickWhenReady("不走 VPN 的程序…"));
  const std::string path = w.data("bypass.txt");
  ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); }));
  EXPECT_EQ(Opened()[0], "editor " + path);
  EXPECT_EQ(w.box.Read("data/bypass.txt"), runner::kBypassHeader);

  // Two saves in quick succession: only the final list is applied, once.
  w.box.Write("data/bypass.txt", std::string(runner::kBypassHeader) + "first.exe\n");
  w.box.Write("data/bypass.txt", std::string(runner::kBypassHeader) + "直播伴侣.exe\nobs64.exe\n");
  ASSERT_TRUE(WaitFor([&] { return w.launches() == 2; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return statusLine().starts_with("● 已连接"); }, 10s));
  EXPECT_EQ(w.r->BypassProcess(), (std::vector<std::string>{"直播伴侣.exe", "obs64.exe"}));
  // A comment-only edit, and an edit reverted within the window, change nothing.
  w.box.Write("data/bypass.txt", std::string(runner::kBypassHeader) + "# note\n直播伴侣.exe\nobs64.exe\n");
  w.box.Write("data/bypass.txt", std::string(runner::kBypassHeader) + "other.exe\n");
  w.box.Write("data/bypass.txt", std::string(runner::kBypassHeader) + "直播伴侣.exe\nobs64.exe\n");
  std::this_thread::sleep_for(600ms);  // several watcher reads at 100 ms; a bound, not a wait for a condition
  EXPECT_EQ(w.launches(), 2);
  // A second click while the watcher runs opens the editor without a second watcher.
  ASSERT_TRUE(kit.ClickWhenReady("不走 VPN 的程序…"));
  ASSERT_TRUE(WaitFor([&] { return Opened().size() == 2; }));
}

TEST_F(TrayTest, BypassEditSavedAsTheEditorOpensIsApplied) {
  // The quickest possible edit: saved before the watcher's task has read the list once.
  menu->open = [this](platform::OpenAs, const std::string&) {
    w.box.Write("data/bypass.txt", std::string(runner::kBypassHeader) + "early.exe\n");
  };
  w.importProfile();
  startTray();
  ASSERT_TRUE(connectAndWait());
  ASSERT_TRUE(kit.ClickWhenReady("不走 VPN 的程序…"));
  ASSERT_TRUE(WaitFor([&] { return w.launches() == 2; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return statusLine().starts_with("● 已连接"); }, 10s));
  EXPECT_EQ(w.r->BypassProcess(), (std::vector<std::string>{"early.exe"}));
}

TEST_F(TrayTest, RouteReportFileAndOpeningFiles) {
  w.importProfile();
  w.box.Write("data/api-reply.json",
              "{\"connections\":[{\"id\":\"a\",\"metadata\":{\"host\":\"www.google.com\"},\"chains\":[\"proxy\"]}]}");
  startTray();
  ASSERT_TRUE(connectAndWait());
  ASSERT_TRUE(WaitFor([&] { return !w.r->Routes().empty(); }));
  ASSERT_TRUE(kit.ClickWhenReady("查看各网站走向"));
  ASSERT_TRUE(kit.ClickWhenReady("打开数据文件夹"));
  ASSERT_TRUE(kit.ClickWhenReady("打开内核日志"));
  ASSERT_TRUE(WaitFor([&] { return Opened().size() == 3; }));
  EXPECT_EQ(Opened(), (std::vector<std::string>{"editor " + w.data("routes.txt"), "folder " + w.dataDir(),
                                                "editor " + w.data("core.log")}));
  const std::string report = w.box.Read("data/routes.txt");
  EXPECT_TRUE(report.starts_with("\xEF\xBB\xBFTessevo 连接走向（")) << report;
  EXPECT_TRUE(report.ends_with("\r\nVPN      1  www.google.com\r\n")) << report;
  EXPECT_EQ(base::ReplaceAll(report, "\r\n", "").find('\n'), std::string::npos) << "every line ends with CR LF";
#ifndef _WIN32
  EXPECT_EQ(base::FileMode(w.data("routes.txt")), 0600);
#endif
}

TEST_F(TrayTest, ClipboardImport) {
  startTray();
  for (std::optional<std::string> empty : {std::optional<std::string>{}, std::optional<std::string>{"  \n\t"}}) {
    setClipboard(empty);
    const size_t n = Boxes().size();
    ASSERT_TRUE(kit.ClickWhenReady("从剪贴板粘贴连接链接"));
    ASSERT_TRUE(waitBoxes(n + 1));
    EXPECT_EQ(Boxes().back(), (Box{"Tessevo", "剪贴板是空的，请先复制 vless:// 链接。", true}));
  }
  setClipboard("vless://x@h?security=tls");
  ASSERT_TRUE(kit.ClickWhenReady("从剪贴板粘贴连接链接"));
  ASSERT_TRUE(waitBoxes(3));
  EXPECT_EQ(Boxes().back(), (Box{"Tessevo", "导入失败：invalid profile: security must be reality", true}));

  // A link with spaces around it imports; while disconnected nothing connects, but the settings
  // reach the runner.
  app::settings().Mode = "global";
  setClipboard("  " + kLink + "\n");
  ASSERT_TRUE(kit.ClickWhenReady("从剪贴板粘贴连接链接"));
  ASSERT_TRUE(waitBoxes(4));
  EXPECT_EQ(Boxes().back(), (Box{"Tessevo", "已导入配置 HK 1（www.example.com）。", false}));
  ASSERT_TRUE(WaitFor([&] { return w.r->Mode() == "global"; }));
  EXPECT_EQ(statusLine(), "○ 未连接");
  EXPECT_TRUE(w.r->LoadProfile());
  EXPECT_EQ(w.launches(), 0);
}

TEST_F(TrayTest, AboutReportSwitchAndAClickDuringABoxIsDropped) {
  startTray();
  {
    std::lock_guard lock(mu);
    holdBoxes = true;
  }
  ASSERT_TRUE(kit.ClickWhenReady("关于 Tessevo"));
  ASSERT_TRUE(waitBoxes(1));
  EXPECT_EQ(Boxes()[0], (Box{"关于 Tessevo",
                             std::string("Tessevo ") + app::kClientVersion +
                                 "\n智能分流：国内直连，国外走 VPN；苹果、微软等在国内有服务器的服务也直连。\n内核：sing-box " +
                                 app::kCoreVersion + "（GPL-3.0）",
                             false}));
  // The loop shows the box itself: a click now is dropped, and stays without effect afterwards.
  EXPECT_FALSE(kit.Click("发送错误报告（匿名）"));
  {
    std::lock_guard lock(mu);
    holdBoxes = false;
  }
  changed.notify_all();
  ASSERT_TRUE(WaitFor([&] { return kit.Click("立即检测网络"); }));
  ASSERT_TRUE(waitBoxes(2));
  EXPECT_TRUE(kit.Find("发送错误报告（匿名）")->Checked());

  ASSERT_TRUE(kit.ClickWhenReady("发送错误报告（匿名）"));
  ASSERT_TRUE(WaitFor([&] { return !kit.Find("发送错误报告（匿名）")->Checked(); }));
  EXPECT_EQ(nlohmann::json::parse(w.box.Read("data/settings.json"))["error_reporting"], false);
  ASSERT_TRUE(kit.ClickWhenReady("发送错误报告（匿名）"));
  ASSERT_TRUE(WaitFor([&] { return kit.Find("发送错误报告（匿名）")->Checked(); }));
  EXPECT_EQ(nlohmann::json::parse(w.box.Read("data/settings.json"))["error_reporting"], true);
}

TEST_F(TrayTest, QuitWhileConnectedStopsTheCoreBeforeTheIconGoes) {
  w.importProfile();
  std::atomic<bool> coreGoneFirst{false};
  kit.onIconRemoved = [&] { coreGoneFirst = w.r->State() == State::Disconnected; };
  startTray(true);  // the connect switch
  ASSERT_TRUE(WaitFor([&] { return statusLine().starts_with("● 已连接"); }, 20s));
  const int core = w.corePids().at(0);
  ASSERT_TRUE(kit.ClickWhenReady("退出"));
  tray.join();
  EXPECT_TRUE(coreGoneFirst.load());
  EXPECT_EQ(exits.load(), 1);
  EXPECT_FALSE(testing_support::ProcessAlive(core));
}

// The client's tray road stops the runner once, however the tray ends: by the quit item (which a
// signal clicks on the console), where the menu stops it before the icon goes, or by the end of
// the session, where no Quit comes and the road stops it. Every Stop ends with the DNS hook.
TEST_F(TrayTest, TheTrayRoadStopsTheRunnerOnceHoweverTheTrayEnds) {
  w.importProfile();
  const auto reporter = QueueOnlyReporter(w.data("reports"));
  for (const bool sessionEnd : {false, true}) {
    SCOPED_TRACE(sessionEnd ? "the session ended" : "the quit item");
    ScriptedKit roadKit;
    app::TrayMenu roadMenu(roadKit, w.r, w.dataDir());
    const int stopsBefore = w.dnsDown.load();
    std::thread road([&] { app::RunTray(roadKit, roadMenu, w.r, reporter, true); });
    EXPECT_TRUE(WaitFor(
        [&] {
          const auto entries = roadKit.Entries();
          return !entries.empty() && entries[0]->Title().starts_with("● 已连接");
        },
        20s));
    const std::vector<int> cores = w.corePids();
    const int core = cores.empty() ? -1 : cores.back();
    EXPECT_NE(core, -1);
    endTray(roadKit, sessionEnd);
    road.join();
    EXPECT_TRUE(roadMenu.WaitIdle(20s));
    EXPECT_TRUE(w.r->WaitIdle(20s));
    w.r->Listen(nullptr);  // the menu goes with this round
    EXPECT_EQ(roadKit.exitCalls.load(), 1);
    EXPECT_EQ(w.dnsDown.load() - stopsBefore, 1);
    EXPECT_EQ(w.r->State(), State::Disconnected);
    EXPECT_FALSE(core != -1 && testing_support::ProcessAlive(core)) << "the core outlived the tray";
  }
}

// However the tray ends, the menu's tasks end with it: the bypass watcher, which would otherwise
// watch the list for half an hour, stops at once, and the menu then goes without waiting.
TEST_F(TrayTest, TheMenusTasksEndWithTheTrayHoweverItEnds) {
  const auto reporter = QueueOnlyReporter(w.data("reports"));
  for (const bool sessionEnd : {false, true}) {
    SCOPED_TRACE(sessionEnd ? "the session ended" : "the quit item");
    ScriptedKit roadKit;
    auto roadMenu = std::make_unique<app::TrayMenu>(roadKit, w.r, w.dataDir());
    std::atomic<bool> editorOpened{false};
    roadMenu->open = [&](platform::OpenAs, const std::string&) { editorOpened = true; };
    // Far beyond the wait below, so that a watcher which misses the tray's end fails the test
    // without holding it up for long.
    roadMenu->watchDuration = 1min;
    std::thread road([&] { (void)app::RunTray(roadKit, *roadMenu, w.r, reporter, false); });
    EXPECT_TRUE(roadKit.ClickWhenReady("不走 VPN 的程序…"));
    EXPECT_TRUE(WaitFor([&] { return editorOpened.load(); }));
    endTray(roadKit, sessionEnd);
    road.join();
    EXPECT_TRUE(roadMenu->WaitIdle(20s)) << "a task of the menu outlived the tray";
    roadMenu.reset();  // joins them
  }
}

// "断开连接" stops the run from every state in which it shows; only "连接" starts one.
TEST_F(TrayTest, TheConnectItemStopsFromEveryStateItOffersTo) {
  w.importProfile();
  auto& reconnects = w.manualReconnects();  // a reconnect waits until the test ends it
  w.cfg().readinessAttempts = 100000;       // a core that never answers is waited for until stopped
  w.cfg().checkDeadline = 20s;              // and a start probe that fails, until stopped
  startTray();
  struct Case {
    const char* line;  // the status line the click is made on (its beginning)
    nlohmann::json cue;
    int checks;  // the health checks' reply
    bool crash;  // the core is killed once connected
    bool fail;   // the checks fail once connected, and the health loop finds out
  };
  const Case cases[] = {
      {"○ 正在连接…", nlohmann::json::array({{{"listen", false}}}), 204, false, false},
      {"○ 正在检测连通性…", nlohmann::json::array({nlohmann::json::object()}), 503, false, false},
      {"● 已连接 · ", nlohmann::json::array({nlohmann::json::object()}), 204, false, false},
      {"▲ 连接异常：", nlohmann::json::array({nlohmann::json::object()}), 204, false, true},
      {"○ 正在自动重连…", nlohmann::json::array({nlohmann::json::object()}), 204, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    w.cue(c.cue);
    site.SetReply(HttpReply::Status(c.checks));
    const int before = w.launches();
    ASSERT_EQ(connectTitle(), "连接");
    ASSERT_TRUE(kit.ClickWhenReady("连接"));
    if (c.crash || c.fail) {
      ASSERT_TRUE(WaitFor([&] { return statusLine().starts_with("● 已连接"); }, 20s));
      if (c.crash) w.killCore();
      if (c.fail) site.SetReply(HttpReply::Status(503));
    }
    ASSERT_TRUE(WaitFor([&] { return statusLine().starts_with(c.line); }, 20s)) << statusLine();
    ASSERT_TRUE(WaitFor([&] { return w.launches() == before + 1; }));  // the core has come up
    EXPECT_EQ(connectTitle(), "断开连接");
    ASSERT_TRUE(kit.ClickWhenReady("断开连接"));
    ASSERT_TRUE(WaitFor([&] { return statusLine() == "○ 未连接" && connectTitle() == "连接"; }, 20s))
        << statusLine() << " / " << connectTitle();
    reconnects.Fire();  // a reconnect that outlived the click would launch now
    ASSERT_TRUE(w.r->WaitIdle(10s));
    EXPECT_EQ(w.launches(), before + 1) << "the click started a run of its own";
    EXPECT_EQ(statusLine(), "○ 未连接");
    for (int pid : w.corePids()) EXPECT_FALSE(testing_support::ProcessAlive(pid)) << pid;
  }
  quitAndSettle();
  EXPECT_EQ(Boxes(), std::vector<Box>{}) << "a start the user stopped is no failure";
}

// A mode choice, a bypass edit or an import while the run is still starting restarts it; the
// start they ended did not fail, so no failure box comes.
TEST_F(TrayTest, ARestartDuringAStartShowsNoFailure) {
  w.importProfile();
  w.cfg().readinessAttempts = 100000;
  startTray();
  std::vector<Box> want;
  int i = 0;
  for (const std::string action : {"mode", "bypass", "import"}) {
    SCOPED_TRACE(action);
    w.cue({{{"listen", false}}, nlohmann::json::object()});
    const int before = w.launches();
    ASSERT_TRUE(kit.ClickWhenReady("连接"));
    ASSERT_TRUE(WaitFor([&] { return w.cuesTaken() == 1 && statusLine() == "○ 正在连接…"; }));
    restartBy(action, i++);
    if (action == "import") want.push_back({"Tessevo", "已导入配置 HK 1（www.example.com）。", false});
    ASSERT_TRUE(
        WaitFor([&] { return w.launches() == before + 2 && statusLine().starts_with("● 已连接"); }, 20s))
        << statusLine();
    ASSERT_TRUE(kit.ClickWhenReady("断开连接"));
    ASSERT_TRUE(WaitFor([&] { return statusLine() == "○ 未连接"; }, 20s));
  }
  quitAndSettle();
  EXPECT_EQ(Boxes(), want);
}

// When the restart after a mode choice, a bypass edit or an import fails, its box says why.
TEST_F(TrayTest, AFailedRestartKeepsItsReason) {
  w.importProfile();
  startTray();
  // A folder where the configuration goes makes the restart fail before it launches anything.
  // The start that wrote the file holds it a moment after the tray shows the run connected.
  const std::filesystem::path config = w.r->Config().ConfigPath();
  auto removeConfig = [&] {
    return WaitFor([&] {
      std::error_code ec;
      std::filesystem::remove(config, ec);
      return !ec;
    });
  };
  int i = 0;
  for (const std::string action : {"mode", "bypass", "import"}) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(removeConfig());
    ASSERT_TRUE(connectAndWait());
    ASSERT_TRUE(removeConfig());
    std::filesystem::create_directory(config);
    const size_t n = Boxes().size();
    restartBy(action, i++);
    const size_t boxes = action == "import" ? n + 2 : n + 1;  // the import's own box comes first
    ASSERT_TRUE(waitBoxes(boxes));
    const std::string prefix = "○ 已断开：";
    ASSERT_TRUE(WaitFor([&] { return statusLine().starts_with(prefix); })) << statusLine();
    const std::string reason = statusLine().substr(prefix.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(Boxes().back(), (Box{"Tessevo", "重新连接失败：" + reason, true}));
  }
  EXPECT_TRUE(removeConfig());
}

// The log-on item shows whether this user's task starts this program, and a click registers or
// removes that task with the real definition; only a failure is told. Nothing goes into the
// settings: the task is the record.
TEST_F(TrayTest, TheLogonItemShowsRegistersAndRemovesTheTask) {
  const std::string name = "Tessevo-logon-PC.alice";
  const std::string item = "开机自动启动并连接";
  struct Case {
    std::string what;
    std::optional<std::string> program;  // the task there at start, and what it starts
    bool checked;                        // the item at start
  };
  for (const Case& c : {
           Case{"no task", std::nullopt, false},
           Case{"this program's task", kLogonTask.Program, true},
           Case{"an older installation's task", std::string("D:\\Old\\halvarn-vpn.exe"), false},
       }) {
    SCOPED_TRACE(c.what);
    auto s = std::make_shared<testing_support::RecordingScheduler>();
    if (c.program) s->Put(name, platform::LogonTaskXml({kLogonTask.User, *c.program}));
    ScriptedKit k;
    app::TrayMenu m(k, w.r, w.dataDir());
    m.scheduler = s;
    m.logonTask = kLogonTask;
    std::thread t([&] { k.Run([&] { m.onReady(false); }, [] {}); });
    ASSERT_TRUE(WaitFor([&] { return k.Find(item) != nullptr; }));
    EXPECT_EQ(k.Find(item)->Checked(), c.checked);
    // Every click turns the item over and the task with it; a task of another installation is
    // replaced by this program's.
    for (bool on : {!c.checked, c.checked}) {
      ASSERT_TRUE(k.ClickWhenReady(item));
      ASSERT_TRUE(WaitFor([&] { return k.Find(item)->Checked() == on; }));
      EXPECT_EQ(s->Tasks().count(name), on ? 1u : 0u);
      if (on) EXPECT_EQ(s->Tasks().at(name), platform::LogonTaskXml(kLogonTask));
    }
    k.ClickWhenReady("退出");
    t.join();
    EXPECT_TRUE(m.WaitIdle(10s));
  }
  EXPECT_EQ(Boxes(), std::vector<Box>{});
  if (std::filesystem::exists(w.data("settings.json"))) {
    EXPECT_EQ(w.box.Read("data/settings.json").find("logon"), std::string::npos);
  }

  // A scheduler that refuses: the box says why, and the item keeps showing what is there.
  scheduler->FailWith("task scheduler: register: Access denied. (0x80070005)");
  startTray();
  ASSERT_TRUE(kit.ClickWhenReady(item));
  ASSERT_TRUE(waitBoxes(1));
  EXPECT_EQ(Boxes()[0], (Box{"Tessevo", "无法设置开机自动启动：task scheduler: register: Access denied. (0x80070005)", true}));
  EXPECT_FALSE(kit.Find(item)->Checked());
  scheduler->FailWith(std::nullopt);
  scheduler->Put(name, platform::LogonTaskXml(kLogonTask));
  scheduler->FailWith("task scheduler: remove: Access denied. (0x80070005)");
  ASSERT_TRUE(kit.ClickWhenReady(item));
  ASSERT_TRUE(waitBoxes(2));
  EXPECT_EQ(Boxes()[1], (Box{"Tessevo", "无法取消开机自动启动：task scheduler: remove: Access denied. (0x80070005)", true}));
  EXPECT_TRUE(kit.Find(item)->Checked());
}

// A start at log-on whose core keeps ending (the adapter cannot be made yet) is started again
// after the runner's own restarts have given up, with no box, until the core comes up; a start
// by the user tells the failure as before.
TEST_F(TrayTest, AStartAtLogonRetriesQuietlyUntilTheCoreComesUp) {
  w.importProfile();
  const nlohmann::json fails = {{"listen", false}, {"exit_after_ms", 0}, {"exit_code", 1}};
  // The first start and the runner's three restarts fail, and so does the first start after them.
  w.cue({fails, fails, fails, fails, fails, nlohmann::json::object()});
  menu->atLogon = true;
  menu->logonFirstPause = 50ms;
  startTray(true);
  ASSERT_TRUE(WaitFor([&] { return statusLine().starts_with("● 已连接"); }, 30s)) << statusLine();
  EXPECT_EQ(w.launches(), 6);
  quitAndSettle();
  EXPECT_EQ(Boxes(), std::vector<Box>{});
}

TEST_F(TrayTest, AStartAtLogonGivesUpQuietlyWithTheKnownStatus) {
  w.importProfile();
  w.cue({{{"listen", false}, {"exit_after_ms", 0}, {"exit_code", 1}}});
  struct Case {
    bool atLogon;
    bool box;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.atLogon ? "at log-on" : "by the user");
    ScriptedKit k;
    app::TrayMenu m(k, w.r, w.dataDir());
    m.scheduler = scheduler;
    m.atLogon = c.atLogon;
    m.logonFirstPause = 50ms;
    // Longer than the runner's own start and three restarts take on a busy machine, so that a
    // retry after it gives up always falls inside the window.
    const auto window = 4000ms;
    m.logonRetryFor = window;
    const int before = w.launches();
    const size_t boxesBefore = Boxes().size();
    const auto begun = std::chrono::steady_clock::now();
    std::thread t([&] { k.Run([&] { m.onReady(true); }, [] {}); });
    // Ends the tray however this round ends, so that a failed assertion leaves no thread behind.
    struct Ended {
      ScriptedKit& k;
      std::thread& t;
      ~Ended() {
        if (!t.joinable()) return;
        k.EndSession();
        t.join();
      }
    } ended{k, t};
    ASSERT_TRUE(WaitFor([&] { return k.Find("退出") != nullptr; }));
    auto line = [&] { return k.Entries().at(0)->Title(); };
    // The runner gives up after its own restarts; at log-on the start is tried again until the
    // time is up, and the status then says what the runner said.
    ASSERT_TRUE(WaitFor(
        [&] {
          return line().starts_with("○ 已断开") && (!c.atLogon || std::chrono::steady_clock::now() > begun + window);
        },
        30s))
        << line();
    if (c.box) ASSERT_TRUE(waitBoxes(boxesBefore + 1));
    k.ClickWhenReady("退出");
    t.join();
    EXPECT_TRUE(m.WaitIdle(20s));
    EXPECT_TRUE(line().starts_with("○ 已断开")) << line();
    const int launched = w.launches() - before;
    if (c.atLogon) {
      EXPECT_GT(launched, 1 + runner::kMaxRestarts) << "started again after the runner gave up";
      EXPECT_EQ(Boxes().size(), boxesBefore);
    } else {
      EXPECT_EQ(launched, 1 + runner::kMaxRestarts);
      ASSERT_EQ(Boxes().size(), boxesBefore + 1);
      EXPECT_TRUE(Boxes().back().text.starts_with("连接失败：")) << Boxes().back().text;
    }
  }
}

}  // namespace
