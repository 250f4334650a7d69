// A tray kit driven by the test: it records what the client set and clicks items by title.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.h"
#include "support/wait_for.h"

namespace tray_test {

// One menu entry whose title, check mark and flags live only in memory. Setters and getters take
// the item's own mutex, so the client can change an entry on one thread while a test reads it on
// another.
class ScriptedItem final : public platform::TrayItem {
 public:
  ScriptedItem(std::string title, std::string tooltip, ScriptedItem* parent, bool checkbox, bool checked)
      : parent(parent), checkbox(checkbox), tooltip(std::move(tooltip)), title_(std::move(title)), checked_(checked) {}
  void SetTitle(const std::string& t) override {
    std::lock_guard lock(mu_);
    title_ = t;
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
  void SetVisible(bool visible) override {
    std::lock_guard lock(mu_);
    hidden_ = !visible;
  }
  bool Visible() const override {
    std::lock_guard lock(mu_);
    return !hidden_;
  }

  // Fixed at construction, so these are read without the lock; parent is null for a top-level
  // entry.
  ScriptedItem* const parent;
  const bool checkbox;
  const std::string tooltip;

 private:
  mutable std::mutex mu_;
  std::string title_;
  bool checked_;
  bool disabled_ = false;
  bool hidden_ = false;
};

// Keeps the icon, tooltip and entries under one mutex, while Run blocks its caller until Quit or
// EndSession changes a flag and notifies. Whichever of Run and Quit first sets quitAsked_ is the
// one that calls the exit callback.
class ScriptedKit final : public platform::TrayKit {
 public:
  void SetIcon(std::string_view ico) override {
    std::lock_guard lock(mu_);
    icon_ = std::string(ico);
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  platform::TrayItem* AddItem(const std::string& title, const std::string& tooltip) override {
    return add(title, tooltip, nullptr, false, false);
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    entries_.push_back(nullptr);
  }
  platform::TrayItem* AddSubItem(platform::TrayItem* parent, const std::string& title, const std::string& tooltip,
                                 bool checkbox, bool checked) override {
    // The downcast holds only for a parent that this kit's own add returned, or null.
    return add(title, tooltip, static_cast<ScriptedItem*>(parent), checkbox, checked);
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard lock(mu_);
      onExit_ = std::move(onExit);
    }
    // onReady gets its own thread because this one is about to block; the wait releases mu_, so
    // onReady can add entries meanwhile.
    std::thread ready(std::move(onReady));
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return quit_ || sessionEnded_; });
    // The session ended without a Quit: the exit callback runs here, on the loop's thread.
    std::function<void()> exit;
    // After Quit the flag is already set and the callback is left to it; after EndSession alone it
    // is still false, so this thread claims the exit.
    if (!quitAsked_) {
      quitAsked_ = true;
      exit = onExit_;
    }
    // The callback runs unlocked, since it may call back into the kit and mu_ is not recursive.
    lock.unlock();
    if (exit) {
      ++exitCalls;
      exit();
    }
    // Run cannot return until onReady has, as destroying a joinable thread would terminate the
    // process.
    ready.join();
    clicks_.Close();
  }
  void Quit() override {
    std::function<void()> exit;
    {
      std::lock_guard lock(mu_);
      // A repeated Quit, or one after Run has claimed the exit, returns without waiting for the
      // callback to finish.
      if (quitAsked_) return;
      quitAsked_ = true;
      exit = onExit_;
    }
    if (onIconRemoved) onIconRemoved();
    ++exitCalls;
    if (exit) exit();
    {
      // Set only after the exit callback returns, so a Run waiting on Quit alone cannot return
      // while that callback is still working.
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    ended_.notify_all();
  }
  // Ends the session without a Quit, as a log-off does.
  void EndSession() {
    {
      std::lock_guard lock(mu_);
      sessionEnded_ = true;
    }
    ended_.notify_all();
  }

  // Called when the icon goes, before the exit callback.
  std::function<void()> onIconRemoved;
  std::atomic<int> exitCalls{0};

  std::string Icon() const {
    std::lock_guard lock(mu_);
    return icon_;
  }
  std::string Tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  // Menu entries in order; nullptr for a separator.
  std::vector<ScriptedItem*> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Searches a copy of the list, so mu_ is not held while each item's lock is taken. Submenu items
  // are in the same flat list, hidden and disabled ones match too, and of two equal titles the one
  // added first wins.
  ScriptedItem* Find(const std::string& title) const {
    for (ScriptedItem* e : Entries()) {
      if (e != nullptr && e->Title() == title) return e;
    }
    return nullptr;
  }
  // Clicks the item now: false when no command loop waited (the click is dropped).
  bool Click(const std::string& title) { return clicks_.Click(Find(title)); }
  // Clicks once the loop is waiting again (it may be finishing the previous command).
  bool ClickWhenReady(const std::string& title, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return testing_support::WaitFor([&] { return Click(title); }, deadline);
  }

 private:
  platform::TrayItem* add(const std::string& title, const std::string& tooltip, ScriptedItem* parent, bool checkbox,
                          bool checked) {
    std::lock_guard lock(mu_);
    items_.push_back(std::make_unique<ScriptedItem>(title, tooltip, parent, checkbox, checked));
    entries_.push_back(items_.back().get());
    return items_.back().get();
  }

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::string icon_, tooltip_;
  // Owns the items; nothing is removed, and growing the vector moves only the smart pointers, so
  // the raw pointers handed out stay valid as long as the kit.
  std::vector<std::unique_ptr<ScriptedItem>> items_;
  std::vector<ScriptedItem*> entries_;
  std::function<void()> onExit_;
  // quitAsked_ means the exit is claimed, quit_ that Quit has finished its callback; Run waits on
  // quit_ or sessionEnded_.
  bool quitAsked_ = false, quit_ = false, sessionEnded_ = false;
};

}  // namespace tray_test
