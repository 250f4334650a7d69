#include "app/startup.h"

#include "app/status_text.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/core_firewall.h"
#include "app/msg.h"
#include "app/options.h"
#include "app/settings.h"
#include "app/status_text.h"
#include "app/tray_menu.h"
#include "base/files.h"
#include "base/strings.h"
#include "configgen/profile.h"
#include "platform/crash_handler.h"
#include "platform/desktop_user.h"
#include "platform/env.h"
#include "platform/logon_task.h"
#include "platform/network_watch.h"
#include "platform/power_watch.h"
#include "platform/priority.h"
#include "platform/os_version.h"
#include "platform/single_instance.h"
#include "platform/traffic_hold.h"
#include "report/reporter.h"
#include "report/scrub.h"
#include "runner/bypass_list.h"

namespace app {

namespace {

std::string& dataDirStore() {
  static std::string* s = new std::string();
  return *s;
}
std::string& installDirStore() {
  static std::string* s = new std::string();
  return *s;
}

void printStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The core is told to change its working folder, and the folders are recorded once, so they are
// made absolute here.
std::string absolute(const std::string& path) { return base::AbsolutePath(path); }

// Reads the named file as the profile text; a value that names no readable file (a pasted link,
// for instance) is the profile text itself.
// A profile, as a link or as the client's own file, is under a kilobyte.
constexpr size_t kImportFileLimit = 64 * 1024;

int importRoad(const std::string& value) {
  // A value that names a file is that file's text (a link or a profile saved to disk), else the
  // link itself. A named file that cannot be taken (a FIFO, a device, one too large, one the user
  // who started the client may not read) is an error of its own, never taken as a link.
  auto bytes = base::ReadUserFile(value, kImportFileLimit);
  if (!bytes && base::FileExists(value)) {
    msg(kTitle, "导入失败：" + bytes.error().Message(), true);
    EndProcess(1);
  }
  const std::string text = bytes ? *bytes : value;
  auto imported = configgen::ImportProfile(DataDir(), text);
  if (!imported) {
    msg(kTitle, "导入失败：" + imported.error().Message(), true);
    EndProcess(1);
  }
  msg(kTitle, "配置已导入。", false);
  return 0;
}

// Registers, removes or looks for this user's log-on task for the installer, which shows its own
// messages: the outcome is the exit status (0 done or there, 1 failed or not there), and the reason
// of a failure goes to standard error.
int logonTaskRoad(const std::string& what) {
  auto scheduler = platform::SystemTaskScheduler();
  const platform::LogonTaskEntry task{platform::CurrentUser(), platform::ExecutablePath()};
  if (what == "query") return scheduler->Program(platform::LogonTaskName(task.User)) ? 0 : 1;
  auto done = what == "on" ? platform::EnableLogonTask(*scheduler, task) : platform::DisableLogonTask(*scheduler, task);
  if (!done) {
    printStderr(done.error().Message() + "\n");
    return 1;
  }
  return 0;
}

int trayRoad(platform::TrayKit& kit, const std::shared_ptr<runner::Runner>& runner,
             const std::shared_ptr<report::Reporter>& reporter, bool connect, bool logon,
             const std::function<void(const std::string&)>& openPage) {
  // A copy the installer did not set up has no firewall rule for its core, and without one every
  // TCP connection through the adapter hangs: the first start of each copy adds it, and says so.
  // Beside the tray, so that neither netsh nor the box holds up the icon; the box closes when the
  // road ends. A failure is not shown; the next start tries again.
  base::StopSignal roadEnded;
  std::thread firewall;
  if (!runner->Config().NoTUN) {
    firewall = std::thread([&roadEnded, core = runner->Config().CoreBin] {
      const auto added = EnsureCoreFirewallRule(InstallDir(), DataDir(), core, SystemNetsh());
      if (added && *added) msg(kTitle, kCoreFirewallNotice, false, &roadEnded);
    });
  }
  struct Join {
    std::thread& task;
    base::StopSignal& ended;
    ~Join() {
      ended.Close();
      if (task.joinable()) task.join();
    }
  } join{firewall, roadEnded};
  // Goes with this road, however it ends: its tasks have ended and are joined before the kit
  // and the process go.
  TrayMenu menu(kit, runner, DataDir());
  menu.atLogon = logon;
  if (openPage) menu.openPage = openPage;
  return RunTray(kit, menu, runner, reporter, connect);
}

}  // namespace

int RunTray(platform::TrayKit& kit, TrayMenu& menu, const std::shared_ptr<runner::Runner>& runner,
            const std::shared_ptr<report::Reporter>& reporter, bool connect) {
  // A client killed during a restart left its traffic hold in place: nothing would get out. Only
  // the tray road comes here, after the single-instance claim, so the hold cannot be a running
  // client's; an import, the usage text and a copy that was turned away never touch one. A
  // runner that makes no holds (as in tests) leaves the machine's routing alone.
  if (!runner->Config().NoTUN && runner->Config().holdTraffic) platform::EndStaleTrafficHolds();
  // What the exit callback ends. A Quit may still be inside the callback when the loop has
  // already ended (the session ended meanwhile), so it shares these rather than borrowing them.
  struct Ending {
    std::shared_ptr<platform::NetworkWatch> network;
    std::shared_ptr<platform::PowerWatch> power;
    base::StopSignal passes;
  };
  auto ending = std::make_shared<Ending>();
  // The reporter's delivery passes, on a task of this road's: joined below, on every way out.
  std::thread passes([reporter, ending] {
    reporter->Flush(&ending->passes);
    reporter->Loop(ending->passes);
  });
  struct Join {
    std::thread& task;
    base::StopSignal& stop;
    ~Join() {
      stop.Close();
      task.join();
    }
  } join{passes, ending->passes};
  // The machine's network changes and wake-ups reach the runner as they happen. Either listener
  // may be missing (no system bus, say): the health loop's own rhythm then finds the change.
  if (auto w = platform::WatchNetwork(runner::kAdapterName,
                                      [runner](const platform::NetworkChange&) { runner->NetworkChanged(); })) {
    ending->network = std::move(*w);
  }
  if (auto w = platform::WatchPower(kit, [runner](platform::PowerEvent e) {
        if (e == platform::PowerEvent::Resumed) runner->Resumed();
      })) {
    ending->power = std::move(*w);
  }
  // The end of the session is the machine's to know (Status::sessionEnding): a core that the
  // system ends from then on is no crash, and the exit below ends the run the short way.
  kit.OnSessionEnd([runner](platform::SessionEnd what) {
    runner->SessionEnding(what != platform::SessionEnd::Cancelled);
  });
  const std::thread::id loop = std::this_thread::get_id();
  kit.Run([&menu, connect] { menu.onReady(connect); },
          [ending, runner, loop] {
            // No more events once quitting has begun; the listeners end before the run does.
            ending->network.reset();
            ending->power.reset();
            // The menu's quit item stops the runner before it asks the kit to quit, so that the
            // core is gone before the icon; a Quit runs this callback on the task that asks.
            // Here, on the loop's own thread, the session ended without one: the stop is ours.
            // When the system ends the user's session it allows a few seconds: the core is ended
            // at once and the DNS left as the core leaves it.
            if (std::this_thread::get_id() == loop) {
              if (runner->Status().sessionEnding)
                runner->SessionEnded();
              else
                runner->Stop();
            }
            ending->passes.Close();
          });
  // A quit has ended the menu already; a session that ended without one has not.
  menu.End();
  return 0;
}

const std::string& DataDir() { return dataDirStore(); }
const std::string& InstallDir() { return installDirStore(); }

std::string ChooseDataDir() {
  std::string base = platform::Getenv("LOCALAPPDATA").value_or("");
  if (base.empty()) base = platform::UserConfigDir();
  return base::JoinPath(base, kDataFolderName);
}

void EndProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

int Main(const std::vector<std::string>& argv, const Hooks& hooks) {
  CommandLine cl;
  std::string error;
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  switch (ParseCommandLine(args, cl, error)) {
    case ParseOutcome::Malformed:
      printStderr(error + "\n" + UsageText());
      return 2;
    case ParseOutcome::Help:
      printStderr(UsageText());
      return 0;
    case ParseOutcome::Ok:
      break;
  }

  // Before any task exists, so every thread and the core start from the normal class.
  platform::RunAtNormalPriority();
  if (!cl.LogonTask.empty()) return logonTaskRoad(cl.LogonTask);
  // Started with another account's administrator password, the client would keep its profile,
  // settings and records in that account's folder, which the person at the desktop cannot open,
  // and would change what that account set up: it says so instead of running as a stranger.
  if (!platform::RunsAsDesktopUser()) {
    msg(kTitle,
        "Tessevo 正以另一个账户的身份运行，而不是当前登录的账户"
        "（用其他账户的管理员密码启动时会这样）。"
        "它的配置和记录会保存到那个账户中，当前账户无法查看。\n\n"
        "请用具有管理员权限的账户登录，再启动 Tessevo。",
        true);
    return 1;
  }
  const std::string exe = platform::ExecutablePath();
  installDirStore() = absolute(exe.empty() ? "." : base::DirName(exe));
  dataDirStore() = absolute(ChooseDataDir());
  // A folder that cannot be made shows up at the first write into it, which reports its own error.
  (void)base::MakeDirs(DataDir());
  // From here on the folder is reached through the handle opened now: one swapped for a link
  // later (its path lies in the user's tree) takes none of the client's files elsewhere. A folder
  // that cannot be pinned is checked at each operation instead.
  (void)base::PinFolder(DataDir());
  // Two tray clients would fight over the adapter and the data folder; an import only replaces
  // profile.json atomically, which the running client reads at its next connect.
  if (cl.Import.empty()) {
    switch (platform::ClaimSingleInstance(DataDir(), hooks.instanceScope)) {
      case platform::InstanceClaim::Ours:
        break;
      case platform::InstanceClaim::RunningHere:
        msg(kTitle, "Tessevo 已在运行。", false);
        return 0;
      case platform::InstanceClaim::RunningElsewhere:
        msg(kTitle,
            "Tessevo 已在这台电脑的另一个用户会话中运行。它的虚拟网卡由整台电脑共用，"
            "同一时间只能运行一个 Tessevo。\n\n请先在那个会话中退出 Tessevo，然后重试。",
            false);
        return 0;
    }
  }
  base::RemoveStaleTempFiles({DataDir(), base::JoinPath(DataDir(), "reports")});

  // The tray kit is made before any task exists (the console kit sets up its signal handling then).
  std::unique_ptr<platform::TrayKit> kit;
  if (cl.Import.empty()) {
    kit = hooks.newTrayKit ? hooks.newTrayKit() : platform::NewTrayKit();
    if (!kit) {
      msg(kTitle, "托盘界面在这个系统上不可用。", true);
      return 1;
    }
  }

  if (auto loaded = loadSettings(DataDir()); !loaded) {
    // Told once, before anything else runs: the user's earlier choice could not be read, so none
    // is assumed.
    msg(kTitle,
        "设置文件无法读取：" + loaded.error().Message() +
            "\n\n本次运行不发送错误报告，设置文件保持原样。请修正或删除它，然后重新启动。",
        true);
  }
  auto reporter = report::Reporter::Create();
  reporter->Dir = base::JoinPath(DataDir(), "reports");
  reporter->Platform = kPlatform;
  reporter->ClientVersion = kClientVersion;
  reporter->CoreVersion = kCoreVersion;
  reporter->OSVersion = platform::OSVersionText();
  reporter->InstallID = settings().InstallID;
  reporter->Enabled = [] {
    std::lock_guard lock(settingsMu());
    return settings().ErrorReporting;
  };
  // The stored server, its name and its addresses are scrubbed from the first report on, not only
  // from those of a run; the lookup is left to the reporter's worker and skipped on the import
  // road, which sends nothing.
  if (auto stored = configgen::LoadProfile(DataDir())) {
    reporter->KeepSecrets(stored->Secrets());
    if (cl.Import.empty()) reporter->KeepAddressesOf(stored->Server);
  }

  std::shared_ptr<runner::Runner> runner;
  const int status = platform::RunGuarded(
      [&] {
        runner::RunConfig cfg;
        cfg.InstallDir = InstallDir();
        cfg.DataDir = DataDir();
        cfg.CoreBin = base::JoinPath(InstallDir(), kCoreProgram);
        cfg.Reporter = reporter;
        if (cl.NoTunPort != 0) {
          cfg.NoTUN = true;
          cfg.MixedPort = cl.NoTunPort;
        }
        if (cl.CheckURLs.size() >= 4) {
          cfg.CoreCheckURL = cl.CheckURLs[0];
          cfg.ForeignCheckURL = cl.CheckURLs[1];
          cfg.DomesticCheckURL = cl.CheckURLs[2];
          cfg.DomesticCheckURL2 = cl.CheckURLs[3];
          // Checks of this run's own make the build's portal probe meaningless here.
          cfg.PortalCheckURL = cl.CheckURLs.size() == 5 ? cl.CheckURLs[4] : "";
        }
        if (hooks.configure) hooks.configure(cfg);
        runner = runner::Runner::Create(std::move(cfg));
        runner->SetMode(settings().Mode);
        // The runner holds the reporter, so the tail reads it without owning it (see Reporter);
        // the reporter's worker has ended before the runner can go (End below).
        reporter->Tail = [r = runner.get()] {
          std::vector<std::string> lines = base::Split(ProbeSummary(r->Health(), std::chrono::system_clock::now()), '\n');
          for (std::string& line : report::TailFile(r->Config().LogPath(), 40)) lines.push_back(std::move(line));
          return lines;
        };
        runner::EnsureBypassFile(base::JoinPath(DataDir(), "bypass.txt"));
        if (hooks.afterStartup) hooks.afterStartup(runner);
        if (!cl.Import.empty()) return importRoad(cl.Import);
        return trayRoad(*kit, runner, reporter, cl.Connect, cl.Logon, hooks.openPage);
      },
      [&](const std::string& text) {
        reporter->EnqueueNow("crash", text);
        if (runner) runner->Stop();
      });
  // Reports accepted on the way out are written to the queue before the process ends.
  reporter->End();
  return status;
}

}  // namespace app
