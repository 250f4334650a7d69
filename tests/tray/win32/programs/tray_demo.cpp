// A stand-in client for the tray tests: the client's menu on the real tray kit and a command loop
// (on the ready task, which the kit leaves running) that prints every click on standard output
// and does a little of what the client's commands do.
//   tray_demo [--tooltip TEXT] [--hold-exit]
// --tooltip sets the first tooltip; --hold-exit makes the exit callback wait for a line on standard
// input before it returns, so a test can look at the tray while the exit is under way.
// Lines printed: ready, waiting (the loop waits for a click), click TAB title, state TAB connected |
// disconnected (set from a thread of its own), mode TAB smart | global, reporting TAB on | off,
// box closed, exit callback TAB loop thread | other thread, exit held, exit done, loop ended,
// commands ended, power TAB suspending | resumed (the kit passed on a sleep or a wake-up), session
// TAB asked | cancelled | now (the end of the user's session, as the kit told it).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/icons.h"
#include "platform/console.h"
#include "platform/message_box.h"
#include "platform/tray.h"

namespace {

using platform::TrayItem;

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Menu {
  TrayItem* status = nullptr;
  TrayItem* connect = nullptr;
  TrayItem* signIn = nullptr;
  TrayItem* smart = nullptr;
  TrayItem* global = nullptr;
  TrayItem* reporting = nullptr;
  TrayItem* about = nullptr;
  TrayItem* quit = nullptr;
};

class Demo {
 public:
  Demo(std::string tooltip, bool holdExit)
      : owned_(platform::NewTrayKit()),
        kit_(owned_.get()),
        tooltip_(std::move(tooltip)),
        holdExit_(holdExit) {}

  int Run() {
    loopThread_ = GetCurrentThreadId();
    kit_->Power().Set([](platform::PowerEvent e) {
      say(std::string("power\t") + (e == platform::PowerEvent::Resumed ? "resumed" : "suspending"));
    });
    kit_->OnSessionEnd([](platform::SessionEnd e) {
      say(std::string("session\t") + (e == platform::SessionEnd::Asked       ? "asked"
                                      : e == platform::SessionEnd::Cancelled ? "cancelled"
                                                                             : "now"));
    });
    kit_->Run([this] { ready(); }, [this] { exit(); });
    say("loop ended");
    // The kit waits for its ready task when it goes; that task runs the command loop, which ends
    // now that the kit has closed its click hub.
    owned_.reset();
    say("commands ended");
    return 0;
  }

 private:
  void ready() {
    kit_->SetIcon(app::IconIdle());
    kit_->SetTooltip(tooltip_);
    Menu m;
    m.status = kit_->AddItem("○ 未连接", "");
    m.status->Disable();
    // As in the client: left out until shown (here: while "connected"), then in its place.
    m.signIn = kit_->AddItem("登录网络…", "打开此网络的登录页；登录后自动重新连接");
    m.signIn->SetVisible(false);
    kit_->AddSeparator();
    m.connect = kit_->AddItem("连接", "连接 / 断开连接");
    kit_->AddItem("立即检测网络", "检测服务器、国外网站、国内网站是否通");
    kit_->AddSeparator();
    TrayItem* mode = kit_->AddItem("分流模式", "");
    m.smart = kit_->AddSubItem(mode, "智能分流（推荐）：国内直连，国外走 VPN", "", true, true);
    m.global = kit_->AddSubItem(mode, "全部走 VPN", "国内网站也经美国，较慢", true, false);
    kit_->AddItem("不走 VPN 的程序…", "编辑名单（如直播伴侣.exe），保存后自动生效");
    kit_->AddItem("查看各网站走向", "列出连接以来访问过的网站，以及走直连还是 VPN");
    kit_->AddSeparator();
    kit_->AddItem("从剪贴板粘贴连接链接", "粘贴 vless:// 链接或 JSON 配置");
    TrayItem* more = kit_->AddItem("更多", "");
    kit_->AddSubItem(more, "打开数据文件夹", "", false, false);
    kit_->AddSubItem(more, "打开内核日志", "", false, false);
    m.reporting = kit_->AddSubItem(more, "发送错误报告（匿名）", "匿名、已脱敏的错误报告", true, true);
    kit_->AddSubItem(more, "开机自动启动并连接", "登录 Windows 时自动启动并连接，之后不再询问管理员权限", true, false);
    m.about = kit_->AddSubItem(more, "关于 Tessevo", "", false, false);
    kit_->AddSeparator();
    m.quit = kit_->AddItem("退出", "");
    {
      std::lock_guard lock(mu_);
      menu_ = m;
    }
    say("ready");
    commandLoop(m);
    for (std::thread& t : workers_) t.join();
  }

  void commandLoop(const Menu& m) {
    while (true) {
      say("waiting");
      TrayItem* item = kit_->Clicks().Wait();
      if (item == nullptr) return;
      say("click\t" + item->Title());
      if (item == m.connect) {
        // The client's state changes arrive on other tasks; so do these.
        const bool connect = item->Title() == "连接";
        workers_.emplace_back([this, m, connect] {
          m.status->SetTitle(connect ? "● 已连接（演示 & 测试）" : "○ 未连接");
          m.connect->SetTitle(connect ? "断开连接" : "连接");
          m.signIn->SetVisible(connect);
          kit_->SetIcon(connect ? app::IconConnected() : app::IconIdle());
          kit_->SetTooltip(connect ? "Tessevo · 已连接（演示 & 测试）" : "Tessevo · 未连接");
          say(std::string("state\t") + (connect ? "connected" : "disconnected"));
        });
      } else if (item == m.smart || item == m.global) {
        (item == m.global ? m.global : m.smart)->Check();
        (item == m.global ? m.smart : m.global)->Uncheck();
        say(std::string("mode\t") + (item == m.global ? "global" : "smart"));
      } else if (item == m.reporting) {
        if (item->Checked())
          item->Uncheck();
        else
          item->Check();
        say(std::string("reporting\t") + (item->Checked() ? "on" : "off"));
      } else if (item == m.about) {
        // As in the client, the box blocks the loop until it is closed.
        platform::ShowMessageBox("关于 Tessevo", "Tessevo 演示\n内核：sing-box", false);
        say("box closed");
      } else if (item == m.quit) {
        kit_->Quit();
        return;
      }
    }
  }

  void exit() {
    say(std::string("exit callback\t") +
        (GetCurrentThreadId() == loopThread_ ? "loop thread" : "other thread"));
    // The client's exit stops the core, whose state change updates the menu, the tooltip and the
    // icon from this same thread, also when it is the loop's own; none of that may wait for it.
    Menu m;
    {
      std::lock_guard lock(mu_);
      m = menu_;
    }
    if (m.status != nullptr) m.status->SetTitle("○ 未连接");
    kit_->SetTooltip("Tessevo · 未连接");
    kit_->SetIcon(app::IconIdle());
    kit_->Quit();
    if (holdExit_) {
      say("exit held");
      char line[256];
      if (std::fgets(line, sizeof line, stdin) == nullptr) say("no input");
    }
    say("exit done");
  }

  std::unique_ptr<platform::TrayKit> owned_;
  platform::TrayKit* const kit_;
  const std::string tooltip_;
  const bool holdExit_;
  DWORD loopThread_ = 0;
  std::mutex mu_;
  Menu menu_;
  std::vector<std::thread> workers_;  // only the command loop touches it
};

}  // namespace

int main() {
  platform::SetBinaryStdio();
  const std::vector<std::string> args = platform::CommandLineArgs(0, nullptr);
  std::string tooltip = "Tessevo · 未连接";
  bool holdExit = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--tooltip" && i + 1 < args.size()) {
      tooltip = args[++i];
    } else if (args[i] == "--hold-exit") {
      holdExit = true;
    } else {
      std::fprintf(stderr, "usage: tray_demo [--tooltip TEXT] [--hold-exit]\n");
      return 2;
    }
  }
  Demo demo(std::move(tooltip), holdExit);
  return demo.Run();
}
