// A tray kit on standard input and output for the client's test build, on every platform: each
// new status line (the first item's title) is a line of standard output, and a line of standard
// input clicks the item with that title. It lets a test drive the Windows client under Wine
// without a desktop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.h"

namespace test_tray {

class StdioKit;

class StdioItem final : public platform::TrayItem {
 public:
  StdioItem(StdioKit* kit, std::string title, bool status) : kit_(kit), title_(std::move(title)), status_(status) {}
  void SetTitle(const std::string& title) override;
  void Disable() override {}
  void Check() override { checked_ = true; }
  void Uncheck() override { checked_ = false; }
  std::string Title() const override {
    std::lock_guard lock(mu_);
    return title_;
  }
  bool Checked() const override { return checked_; }
  bool Disabled() const override { return false; }

 private:
  StdioKit* kit_;
  mutable std::mutex mu_;
  std::string title_;
  bool status_;
  std::atomic<bool> checked_{false};
};

class StdioKit final : public platform::TrayKit {
 public:
  void SetIcon(std::string_view) override {}
  void SetTooltip(const std::string&) override {}
  platform::TrayItem* AddItem(const std::string& title, const std::string&) override { return add(title); }
  void AddSeparator() override {}
  platform::TrayItem* AddSubItem(platform::TrayItem*, const std::string& title, const std::string&, bool,
                                 bool) override {
    return add(title);
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard lock(mu_);
      onExit_ = std::move(onExit);
    }
    std::thread(std::move(onReady)).detach();
    std::thread([this] { readInput(); }).detach();
    std::unique_lock lock(mu_);
    ended_.wait(lock, [this] { return quit_; });
    lock.unlock();
    clicks_.Close();
  }
  void Quit() override {
    std::function<void()> exit;
    {
      std::lock_guard lock(mu_);
      if (quitAsked_) return;
      quitAsked_ = true;
      exit = onExit_;
    }
    if (exit) exit();
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    ended_.notify_all();
  }

  void print(const std::string& line) {
    std::lock_guard lock(outMu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  platform::TrayItem* add(const std::string& title) {
    std::lock_guard lock(mu_);
    items_.push_back(std::make_unique<StdioItem>(this, title, items_.empty()));
    if (items_.size() == 1) print(title);
    return items_.back().get();
  }
  // A click that the loop is not ready for yet is tried again for a while, so a test may type
  // its commands as fast as it likes.
  void readInput() {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      platform::TrayItem* target = nullptr;
      {
        std::lock_guard lock(mu_);
        for (auto& item : items_) {
          if (item->Title() == line) target = item.get();
        }
      }
      for (int i = 0; target != nullptr && i < 200 && !clicks_.Click(target); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  std::mutex mu_, outMu_;
  std::condition_variable ended_;
  std::vector<std::unique_ptr<StdioItem>> items_;
  std::function<void()> onExit_;
  bool quitAsked_ = false, quit_ = false;
};

inline void StdioItem::SetTitle(const std::string& title) {
  std::lock_guard lock(mu_);
  if (title == title_) return;
  title_ = title;
  if (status_) kit_->print(title);
}

}  // namespace test_tray
