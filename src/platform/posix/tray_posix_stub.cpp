// Stands in for the console tray until it lands: keeps the menu's record, shows nothing, and runs
// the ready and exit callbacks as the kit's contract says, so the Linux build links and runs.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/tray.h"

namespace platform {

namespace {

// Run parks its caller on a condition variable while a second thread runs the ready callback.
// Quit, called from another thread, runs the exit callback on its own caller and then releases
// Run, which closes the click hub. The tray owns the items until it is destroyed, and each item
// guards its state with its own mutex.
class StubItem final : public TrayItem {
 public:
  StubItem(std::string title, bool checked) : title_(std::move(title)), checked_(checked) {}
  void SetTitle(const std::string& title) override {
    std::lock_guard lock(mu_);
    title_ = title;
  }
  void Disable() override {
    std::lock_guard lock(mu_);
    disabled_ = true;
  }
  void Check() override {
    std::lock_guard lock(mu_);
    checked_ = true;
  }
  void Uncheck() override {
    std::lock_guard lock(mu_);
    checked_ = false;
  }
  std::string Title() const override {
    std::lock_guard lock(mu_);
    return title_;
  }
  bool Checked() const override {
    std::lock_guard lock(mu_);
    return checked_;
  }
  bool Disabled() const override {
    std::lock_guard lock(mu_);
    return disabled_;
  }

 private:
  mutable std::mutex mu_;
  std::string title_;
  bool checked_;
  bool disabled_ = false;
};

class StubTray final : public TrayKit {
 public:
  ~StubTray() override {
    // Destroying a joinable std::thread would terminate the program. This waits for onReady while
    // the items still exist.
    if (ready_.joinable()) ready_.join();
  }
  void SetIcon(std::string_view) override {}
  void SetTooltip(const std::string&) override {}
  TrayItem* AddItem(const std::string& title, const std::string&) override { return add(title, false); }
  void AddSeparator() override {}
  // Parent and checkbox kind are dropped: the record is flat.
  TrayItem* AddSubItem(TrayItem*, const std::string& title, const std::string&, bool, bool checked) override {
    return add(title, checked);
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard lock(mu_);
      // After a finished Quit, neither callback is kept or run.
      if (ran_ || quit_) return;
      ran_ = true;
      onExit_ = std::move(onExit);
    }
    ready_ = std::thread([f = std::move(onReady)] {
      if (f) f();
    });
    std::unique_lock lock(mu_);
    // The predicate also catches a quit_ set before the wait begins.
    cv_.wait(lock, [this] { return quit_; });
    lock.unlock();
    clicks_.Close();
  }

  void Quit() override {
    std::function<void()> onExit;
    {
      std::lock_guard lock(mu_);
      // quitting_ turns away a second Quit while onExit still runs; that caller returns without
      // waiting for it.
      if (quit_ || quitting_) return;
      quitting_ = true;
      onExit = std::move(onExit_);
    }
    // Runs without mu_, so the callback can call back into the tray without deadlock.
    if (onExit) onExit();
    {
      std::lock_guard lock(mu_);
      // Set only after onExit returns, so Run cannot return ahead of it.
      quit_ = true;
    }
    cv_.notify_all();
  }

 private:
  TrayItem* add(const std::string& title, bool checked) {
    std::lock_guard lock(mu_);
    items_.push_back(std::make_unique<StubItem>(title, checked));
    return items_.back().get();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<StubItem>> items_;
  std::function<void()> onExit_;
  bool ran_ = false, quitting_ = false, quit_ = false;
  std::thread ready_;
};

}  // namespace

std::unique_ptr<TrayKit> NewTrayKit() { return std::make_unique<StubTray>(); }

}  // namespace platform
