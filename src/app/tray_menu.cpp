#include "app/tray_menu.h"

#include <algorithm>
#include <optional>

#include "app/icons.h"
#include "app/msg.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/status_text.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/browser.h"
#include "platform/clipboard.h"
#include "platform/env.h"
#include "runner/bypass_list.h"

namespace app {

namespace {

const char* const kNotConfigured = "○ 未配置：请先粘贴连接链接";
const char* const kCheckTitle = "立即检测网络";
const char* const kCheckingTitle = "正在检测…";

}  // namespace

TrayMenu::TrayMenu(platform::TrayKit& kit, std::shared_ptr<runner::Runner> runner, std::string dataDir)
    : clipboardText(platform::ClipboardText),
      open(platform::OpenForUser),
      scheduler(platform::SystemTaskScheduler()),
      logonTask{platform::CurrentUser(), platform::ExecutablePath()},
      openPage([](const std::string& url) { (void)platform::OpenPageForUser(url); }),  // nothing to retry
      kit(kit),
      runner(std::move(runner)),
      dataDir(std::move(dataDir)) {
  listener->menu = this;
}

TrayMenu::~TrayMenu() {
  End();
  // A change the runner tells from now on finds no menu; one being told is waited for.
  std::lock_guard lock(listener->mu);
  listener->menu = nullptr;
}

void TrayMenu::End() {
  ending.Close();
  // The kit closes its clicks once its loop has ended; a menu that ends first closes them itself.
  kit.Clicks().Close();
}

void TrayMenu::tell(const std::string& title, const std::string& text, bool error) const {
  msg(title, text, error, &ending);
}

std::string TrayMenu::bypassPath() const { return base::JoinPath(dataDir, "bypass.txt"); }

void TrayMenu::onReady(bool connect) {
  kit.SetIcon(IconIdle());
  kit.SetTooltip("Tessevo · 未连接");
  // The ready step reads the settings without the lock: it runs before any command can change them.
  const bool global = settings().Mode == "global";
  const bool reporting = settings().ErrorReporting;

  status = kit.AddItem("○ 未连接", "");
  status->Disable();
  signInItem = kit.AddItem("登录网络…", "打开此网络的登录页；登录后自动重新连接");
  signInItem->SetVisible(false);
  kit.AddSeparator();
  connectItem = kit.AddItem("连接", "连接 / 断开连接");
  probeItem = kit.AddItem(kCheckTitle, "检测服务器、国外网站、国内网站是否通");
  kit.AddSeparator();
  platform::TrayItem* modes = kit.AddItem("分流模式", "");
  smartItem = kit.AddSubItem(modes, "智能分流（推荐）：国内直连，国外走 VPN", "", true, !global);
  globalItem = kit.AddSubItem(modes, "全部走 VPN", "国内网站也经美国，较慢", true, global);
  bypassItem = kit.AddItem("不走 VPN 的程序…", "编辑名单（如直播伴侣.exe），保存后自动生效");
  routesItem = kit.AddItem("查看各网站走向", "列出连接以来访问过的网站，以及走直连还是 VPN");
  kit.AddSeparator();
  importItem = kit.AddItem("从剪贴板粘贴连接链接", "粘贴 vless:// 链接或 JSON 配置");
  platform::TrayItem* more = kit.AddItem("更多", "");
  folderItem = kit.AddSubItem(more, "打开数据文件夹", "", false, false);
  logItem = kit.AddSubItem(more, "打开内核日志", "", false, false);
  reportItem = kit.AddSubItem(more, "发送错误报告（匿名）", "匿名、已脱敏的错误报告", true, reporting);
  // The task is the only record of the choice: the box shows whether it is there now.
  logonItem =
      kit.AddSubItem(more, "开机自动启动并连接", "登录 Windows 时自动启动并连接，之后不再询问管理员权限",
                     true, platform::LogonTaskActive(*scheduler, logonTask));
  aboutItem = kit.AddSubItem(more, "关于 Tessevo", "", false, false);
  kit.AddSeparator();
  quitItem = kit.AddItem("退出", "");

  runner->Listen([l = listener](const runner::Snapshot& snap) {
    std::lock_guard lock(l->mu);
    if (l->menu != nullptr) l->menu->onState(snap);
  });
  if (!runner->LoadProfile()) status->SetTitle(kNotConfigured);

  if (connect && atLogon) {
    logonRetrying.store(true);
    tasks.Go([this] { connectAtLogon(); });
  } else if (connect) {
    tasks.Go([this] { connectAction(); });
  }
  tasks.Go([this] { commandLoop(); });
}

void TrayMenu::onState(const runner::Snapshot& snap) {
  const std::string line = StatusText(snap);
  status->SetTitle(line);
  kit.SetTooltip(TooltipFor(line));
  kit.SetIcon(ShowsConnected(snap) ? IconConnected() : IconIdle());
  connectItem->SetTitle(ConnectTitle(snap));
  signInItem->SetVisible(OffersSignIn(snap));
}

void TrayMenu::commandLoop() {
  while (platform::TrayItem* item = kit.Clicks().Wait()) {
    if (item == connectItem) {
      // The user's own choice from here on: the log-on start tries no more.
      logonRetrying.store(false);
      if (runner->State() != runner::State::Disconnected) {
        tasks.Go([r = runner] { r->Stop(); });
      } else {
        tasks.Go([this] { connectAction(); });
      }
    } else if (item == signInItem) {
      tasks.Go([this] { signIn(); });
    } else if (item == probeItem) {
      // Taken here, before the loop waits again, so that a click during a check finds it taken.
      bool idle = false;
      if (probing.compare_exchange_strong(idle, true)) {
        probeItem->SetTitle(kCheckingTitle);
        if (!tasks.Go([this] { probeNow(); })) checkEnded();
      }
    } else if (item == smartItem) {
      modeCommand("smart");
    } else if (item == globalItem) {
      modeCommand("global");
    } else if (item == bypassItem) {
      bypassCommand();
    } else if (item == routesItem) {
      routeReport();
    } else if (item == importItem) {
      importCommand();
    } else if (item == aboutItem) {
      about();
    } else if (item == folderItem) {
      open(platform::OpenAs::Folder, dataDir);
    } else if (item == logItem) {
      open(platform::OpenAs::Editor, runner->Config().LogPath());
    } else if (item == reportItem) {
      reportToggle();
    } else if (item == logonItem) {
      logonToggle();
    } else if (item == quitItem) {
      quit();
      return;
    }
  }
}

void TrayMenu::applySettings() {
  {
    std::lock_guard lock(settingsMu());
    runner->SetMode(settings().Mode);
  }
  runner->SetBypassProcess(runner::LoadBypassFile(bypassPath()));
}

void TrayMenu::connectAction() {
  applySettings();
  auto started = runner->Start();
  // A start that the user's own Stop or restart ended did not fail.
  if (!started && !started.error().Is(base::ErrorKind::Cancelled)) {
    tell(kTitle, "连接失败：" + started.error().Message() + "\n\n请以管理员身份运行（需要创建虚拟网卡）。",
         true);
  }
}

// A start at log-on can come before the network is up or before the adapter can be made; the core
// then ends, or does not answer in time. The runner tries its own restarts first; when it gives
// up, this waits and starts again, with nothing but the status line saying so. A profile that is
// missing or invalid will not come right by waiting: that is told as a click's connect would be.
void TrayMenu::connectAtLogon() {
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{logonRetrying};
  if (!runner->LoadProfile()) {
    connectAction();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + logonRetryFor;
  std::chrono::milliseconds pause = logonFirstPause;
  while (true) {
    applySettings();
    auto started = runner->Start();
    if (started || started.error().Is(base::ErrorKind::Cancelled)) return;
    if (started.error().Is(base::ErrorKind::InvalidProfile)) {
      tell(kTitle, "连接失败：" + started.error().Message(), true);
      return;
    }
    // The runner's own restarts of a core that ended decide first; one of them may come up.
    while (runner->State() == runner::State::Connecting && std::chrono::steady_clock::now() < deadline) {
      if (ending.WaitFor(std::chrono::milliseconds(100))) return;
    }
    if (runner->State() != runner::State::Disconnected || !logonRetrying.load()) return;
    if (std::chrono::steady_clock::now() + pause > deadline) return;  // the status keeps the reason
    status->SetTitle("○ 开机自动连接：等待网络和虚拟网卡就绪，稍后重试…");
    if (ending.WaitFor(pause) || !logonRetrying.load()) return;
    pause = std::min(pause * 2, logonLongestPause);
  }
}

void TrayMenu::logonToggle() {
  // What the scheduler holds now, not what the box showed: the task may have been changed by hand.
  const bool active = platform::LogonTaskActive(*scheduler, logonTask);
  auto changed = active ? platform::DisableLogonTask(*scheduler, logonTask)
                        : platform::EnableLogonTask(*scheduler, logonTask);
  if (platform::LogonTaskActive(*scheduler, logonTask)) {
    logonItem->Check();
  } else {
    logonItem->Uncheck();
  }
  if (!changed) {
    tell(
        kTitle,
        std::string(active ? "无法取消开机自动启动：" : "无法设置开机自动启动：") + changed.error().Message(),
        true);
  }
}

void TrayMenu::reconnect() {
  applySettings();
  auto started = runner->Restart();
  if (!started && !started.error().Is(base::ErrorKind::Cancelled)) {
    tell(kTitle, "重新连接失败：" + started.error().Message(), true);
  }
}

void TrayMenu::signIn() {
  // The core is gone before the page opens, so the browser reaches the portal, not the tunnel.
  auto url = runner->SignIn();
  if (url && openPage) openPage(*url);
}

void TrayMenu::checkEnded() {
  probeItem->SetTitle(kCheckTitle);
  probing.store(false);
}

void TrayMenu::probeNow() {
  std::optional<std::string> summary;
  {
    // The item says a check runs until it has ended, whichever way it ends. The box comes after:
    // a click while it is open is a new check, not one that is silently dropped.
    struct Ended {
      TrayMenu& menu;
      ~Ended() { menu.checkEnded(); }
    } ended{*this};
    if (runner->State() != runner::State::Disconnected) {
      // A fresh cycle, so that what the box shows is the network as it is now.
      (void)runner->CheckNow();
      summary = CheckSummary(runner->Snapshot(), std::chrono::system_clock::now());
    }
  }
  if (summary) {
    tell("Tessevo 检测结果", *summary, false);
  } else {
    tell(kTitle, "还没有连接。", false);
  }
}

void TrayMenu::modeCommand(const std::string& mode) {
  {
    std::lock_guard lock(settingsMu());
    settings().Mode = mode;
    saveSettings(dataDir);
  }
  if (mode == "global") {
    globalItem->Check();
    smartItem->Uncheck();
  } else {
    smartItem->Check();
    globalItem->Uncheck();
  }
  tasks.Go([this] { reconnect(); });
}

// The bypass list's program names joined by newlines: what the watcher compares.
std::string TrayMenu::bypassNames() const {
  std::string joined;
  for (const std::string& name : runner::LoadBypassFile(bypassPath())) {
    if (!joined.empty()) joined += '\n';
    joined += name;
  }
  return joined;
}

void TrayMenu::bypassCommand() {
  runner::EnsureBypassFile(bypassPath());
  // The list as it stands before the editor opens: an edit saved before the watcher's task gets
  // to its first read is still a change, not the starting point.
  std::string before = bypassNames();
  open(platform::OpenAs::Editor, bypassPath());
  int idle = 0;
  if (watching.compare_exchange_strong(idle, 1)) tasks.Go([this, before] { bypassWatcher(before); });
}

// A new list is applied once it has been read unchanged four times in a row; a list that changes
// back before that is never applied, and edits that leave the names alone change nothing.
void TrayMenu::bypassWatcher(std::string applied) {
  struct Done {
    std::atomic<int>& flag;
    ~Done() { flag.store(0); }
  } done{watching};
  std::string candidate = applied;
  int stable = 0;
  const auto deadline = std::chrono::steady_clock::now() + watchDuration;
  while (std::chrono::steady_clock::now() < deadline && !ending.Closed()) {
    const std::string current = bypassNames();
    if (current == candidate) {
      if (current != applied && stable >= 2) {
        reconnect();
        applied = current;
      }
      ++stable;
    } else {
      candidate = current;
      stable = 0;
    }
    if (ending.WaitFor(watchInterval)) break;
  }
}

void TrayMenu::routeReport() {
  const std::string report = base::ReplaceAll(RouteReport(*runner, ""), "\n", "\r\n");
  const std::string path = base::JoinPath(dataDir, "routes.txt");
  // The editor opens the file either way: an unwritten report shows as the previous one or as a
  // missing file, which the user sees.
  (void)base::WriteFileAtomic(path, "\xEF\xBB\xBF" + report);
  open(platform::OpenAs::Editor, path);
}

void TrayMenu::importCommand() {
  auto text = clipboardText ? clipboardText() : base::Result<std::string>(base::Fail("no clipboard"));
  if (!text || base::IsBlank(*text)) {
    tell(kTitle, "剪贴板是空的，请先复制 vless:// 链接。", true);
    return;
  }
  auto imported = runner->ImportProfile(*text);
  if (!imported) {
    tell(kTitle, "导入失败：" + imported.error().Message(), true);
    return;
  }
  // The status line said there was no profile; now there is one.
  if (status->Title() == kNotConfigured && runner->State() == runner::State::Disconnected) {
    status->SetTitle("○ 未连接");
  }
  tell(kTitle, "已导入配置 " + imported->Name + "（" + imported->ServerName + "）。", false);
  tasks.Go([this] { reconnect(); });
}

void TrayMenu::about() {
  tell("关于 Tessevo",
       std::string("Tessevo ") + kClientVersion +
           "\n智能分流：国内直连，国外走 VPN；苹果、微软等在国内有服务器的服务也直连。\n内核：sing-box " +
           kCoreVersion + "（GPL-3.0）",
       false);
}

void TrayMenu::reportToggle() {
  bool on;
  {
    std::lock_guard lock(settingsMu());
    settings().ErrorReporting = !settings().ErrorReporting;
    on = settings().ErrorReporting;
    saveSettings(dataDir);
  }
  if (on) {
    reportItem->Check();
  } else {
    reportItem->Uncheck();
  }
}

void TrayMenu::quit() {
  End();
  runner->Stop();
  kit.Quit();
}

}  // namespace app
