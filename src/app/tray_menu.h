// The tray's menu, the state display and every menu command.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/stop_signal.h"
#include "base/task_group.h"
#include "platform/launcher.h"
#include "platform/logon_task.h"
#include "platform/tray.h"
#include "runner/runner.h"

namespace app {

class TrayMenu {
 public:
  TrayMenu(platform::TrayKit& kit, std::shared_ptr<runner::Runner> runner, std::string dataDir);
  // Ends the menu (End) and waits for its tasks; the runner's state callback reaches it no more.
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // The ready callback: builds the menu, takes over the runner's state callback, connects at once
  // when asked to, and starts the command loop. Runs once, on the kit's ready task.
  void onReady(bool connect);

  // Seams with the platform's behaviour by default; tests replace them.
  std::function<base::Result<std::string>()> clipboardText;
  std::function<void(platform::OpenAs, const std::string&)> open;
  // The Task Scheduler that the log-on item asks, and the task it stands for: this account's,
  // starting this program.
  std::shared_ptr<platform::TaskScheduler> scheduler;
  platform::LogonTaskEntry logonTask;

  // The start was the log-on task's (set before onReady): the machine may not have its network or
  // be able to make the adapter yet, so a connect that fails is tried again quietly, after a
  // pause that starts at logonFirstPause and doubles up to logonLongestPause, until logonRetryFor
  // has gone; the user's own click on the connect item ends the retries.
  bool atLogon = false;
  std::chrono::milliseconds logonRetryFor{std::chrono::minutes(2)};
  std::chrono::milliseconds logonFirstPause{std::chrono::seconds(2)};
  std::chrono::milliseconds logonLongestPause{std::chrono::seconds(30)};

  std::function<void(const std::string& url)> openPage;  // a portal's sign-in page

  // The bypass-list watcher: how often it reads the list and for how long it watches.
  std::chrono::milliseconds watchInterval{1000};
  std::chrono::milliseconds watchDuration{std::chrono::minutes(30)};

  // Tasks the commands started (connect, disconnect, reconnects, the probe summary, the watcher)
  // and the command loop itself; tests wait for none instead of sleeping.
  bool WaitIdle(std::chrono::milliseconds deadline) const { return tasks.Wait(deadline); }

  // The state callback: the status line, tooltip, icon and the connect item's title.
  void onState(const runner::Snapshot& snap);

  // Tells every task of the menu to end, whichever way the tray ended: the command loop takes no
  // more clicks, the bypass watcher stops, and boxes that tasks still show close as if their user
  // had closed them. Later calls do nothing. The tasks then end on their own (WaitIdle).
  void End();

 private:
  void commandLoop();
  void connectAction();
  void connectAtLogon();
  void logonToggle();
  void probeNow();
  void checkEnded();  // the check item offers a check again
  void modeCommand(const std::string& mode);
  void bypassCommand();
  void bypassWatcher(std::string applied);
  std::string bypassNames() const;
  void routeReport();
  void importCommand();
  void about();
  void reportToggle();
  void quit();
  void applySettings();
  void reconnect();
  void signIn();
  std::string bypassPath() const;

  // A box shown by one of the menu's tasks, closed by End.
  void tell(const std::string& title, const std::string& text, bool error) const;

  // What the runner's state callback reaches: the menu while it lives, nothing afterwards. The
  // runner outlives the menu and keeps the callback; a change it tells as the menu goes is
  // waited for, and later ones find no menu.
  struct Listener {
    std::mutex mu;
    TrayMenu* menu = nullptr;
  };

  platform::TrayKit& kit;
  std::shared_ptr<runner::Runner> runner;
  std::string dataDir;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  std::atomic<int> watching{0};
  std::atomic<bool> probing{false};        // a check on demand runs; the command loop takes it
  std::atomic<bool> logonRetrying{false};  // the log-on start may still try again
  base::StopSignal ending;                 // closed by End (a quit closes it first)

  platform::TrayItem* status = nullptr;
  platform::TrayItem* signInItem = nullptr;  // shown only while a portal waits for the user
  platform::TrayItem* connectItem = nullptr;
  platform::TrayItem* probeItem = nullptr;
  platform::TrayItem* smartItem = nullptr;
  platform::TrayItem* globalItem = nullptr;
  platform::TrayItem* bypassItem = nullptr;
  platform::TrayItem* routesItem = nullptr;
  platform::TrayItem* importItem = nullptr;
  platform::TrayItem* folderItem = nullptr;
  platform::TrayItem* logItem = nullptr;
  platform::TrayItem* reportItem = nullptr;
  platform::TrayItem* logonItem = nullptr;
  platform::TrayItem* aboutItem = nullptr;
  platform::TrayItem* quitItem = nullptr;
  // Last, so it goes first: its tasks use everything above until they are joined.
  base::TaskGroup tasks;
};

}  // namespace app
