// A tray kit on standard input and output for the client's test build, on every platform: each
// new status line (the first item's title) is a line of standard output, and a line of standard
// input clicks the item with that title. It lets a test drive the Windows client under Wine
// without a desktop.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_signal.h"
#include "platform/tray.h"

namespace test_tray {

// Standard input, read by one task until its end or until End wakes that task.
class Input {
 public:
#ifdef _WIN32
  // Bytes of standard input as they come; 0 at its end and once End has been called.
  size_t Read(char* buf, size_t size) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return 0;
      reader_ = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    }
    DWORD got = 0;
    const BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(size), &got, nullptr);
    {
      std::lock_guard lock(mu_);
      if (reader_ != nullptr) CloseHandle(reader_);
      reader_ = nullptr;
    }
    left_.notify_all();
    return ok ? got : 0;
  }
  // Cancels the read, again until it has returned: a cancel that comes before the read has begun
  // finds nothing to cancel. Under Wine a Unix pipe's read cannot be cancelled; it returns when
  // whoever holds the pipe's other end closes it.
  void End() {
    std::unique_lock lock(mu_);
    ended_ = true;
    while (reader_ != nullptr) {
      CancelSynchronousIo(reader_);
      left_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable left_;
  bool ended_ = false;
  HANDLE reader_ = nullptr;  // the thread inside ReadFile
#else
  Input() {
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Input() {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  size_t Read(char* buf, size_t size) {
    pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno != EINTR) return 0;
    }
    if (fds[1].revents != 0) return 0;
    ssize_t got;
    while ((got = ::read(0, buf, size)) < 0 && errno == EINTR) {
    }
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  // The wake pipe stays readable from here on.
  void End() {
    const char byte = 1;
    while (wake_[1] >= 0 && ::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int wake_[2] = {-1, -1};
#endif
};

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
  void SetVisible(bool visible) override { visible_ = visible; }
  bool Visible() const override { return visible_; }

 private:
  StdioKit* kit_;
  mutable std::mutex mu_;
  std::string title_;
  bool status_;
  std::atomic<bool> checked_{false};
  std::atomic<bool> visible_{true};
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
    // The ready step and the reader, woken and joined once the tray has quit.
    Input input;
    base::StopSignal stop;
    std::thread ready(std::move(onReady));
    std::thread reader([this, &input, &stop] { readInput(input, stop); });
    {
      std::unique_lock lock(mu_);
      ended_.wait(lock, [this] { return quit_; });
    }
    stop.Close();
    input.End();
    reader.join();
    ready.join();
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
  void readInput(Input& input, const base::StopSignal& stop) {
    std::string pending;
    char buf[4096];
    while (const size_t got = input.Read(buf, sizeof buf)) {
      pending.append(buf, got);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        click(pending.substr(0, nl), stop);
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty()) click(pending, stop);
  }
  void click(std::string line, const base::StopSignal& stop) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    platform::TrayItem* target = nullptr;
    {
      std::lock_guard lock(mu_);
      for (auto& item : items_) {
        if (item->Title() == line) target = item.get();
      }
    }
    for (int i = 0; target != nullptr && i < 200 && !clicks_.Click(target); ++i) {
      if (stop.WaitFor(std::chrono::milliseconds(50))) return;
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
