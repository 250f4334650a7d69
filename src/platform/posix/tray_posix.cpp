// The console tray: the status line on standard output, the menu on standard error, and clicks
// typed as lines on standard input (an item's title or its number).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "platform/tray.h"

namespace platform {

namespace {

class ConsoleKit;

class ConsoleItem final : public TrayItem {
 public:
  ConsoleItem(ConsoleKit* kit, ConsoleItem* parent, std::string title, bool checkbox, bool checked, bool status)
      : kit_(kit), parent_(parent), title_(std::move(title)), checkbox_(checkbox), checked_(checked),
        status_(status) {}

  void SetTitle(const std::string& title) override;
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

  ConsoleItem* parent() const { return parent_; }
  bool checkbox() const { return checkbox_; }
  bool hasChildren = false;

 private:
  ConsoleKit* kit_;
  ConsoleItem* parent_;
  mutable std::mutex mu_;
  std::string title_;
  bool checkbox_;
  bool checked_;
  bool disabled_ = false;
  bool hidden_ = false;
  bool status_;
};

class ConsoleKit final : public TrayKit {
 public:
  ConsoleKit() {
    // Every thread made from here on inherits this mask, so the signals reach only the signal
    // task below, through its descriptor; the kit is made before the client starts any thread.
    // Without the descriptor they keep their default action and end the client at once (its
    // guardian still ends the core) rather than being held back forever.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (signals_ < 0) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~ConsoleKit() override {
    for (int fd : {signals_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    // The thread that made the kit (the one that ends it) takes the signals back: whatever it
    // starts later must not inherit them blocked.
    if (signals_ >= 0) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  void SetIcon(std::string_view) override {}
  void SetTooltip(const std::string&) override {}

  TrayItem* AddItem(const std::string& title, const std::string&) override {
    return add(nullptr, title, false, false);
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    entries_.push_back(nullptr);
  }
  TrayItem* AddSubItem(TrayItem* parent, const std::string& title, const std::string&, bool checkbox,
                       bool checked) override {
    return add(static_cast<ConsoleItem*>(parent), title, checkbox, checked);
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard lock(mu_);
      onExit_ = std::move(onExit);
    }
    if (wake_[0] < 0) {
      // Without a way to wake its tasks the tray could not end them: there is no tray to show,
      // so it ends as a quit would and the caller stops.
      runExitOnce();
      clicks_.Close();
      return;
    }
    {
      // The kit's tasks, woken and joined on every way out of here.
      Tasks tasks(*this);
      tasks.Start([this, onReady = std::move(onReady)] {
        onReady();
        menuBuilt_ = true;
        printMenu();
      });
      tasks.Start([this] { readInput(); });
      if (signals_ >= 0) tasks.Start([this] { waitSignals(); });
      bool sessionEnded;
      {
        std::unique_lock lock(mu_);
        ended_.wait(lock, [this] { return quit_ || sessionEnd_; });
        sessionEnded = !quitAsked_;
      }
      // The session went away without a Quit: the exit callback runs here, on the loop's thread.
      // A Quit that has begun runs it on its own task, however far it has come.
      if (sessionEnded) runExitOnce();
    }
    clicks_.Close();
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      if (quitAsked_) return;
      quitAsked_ = true;
    }
    runExitOnce();
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    ended_.notify_all();
  }

  void printStatus(const std::string& line) {
    std::lock_guard lock(outMu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  // Threads that Run starts; leaving the scope wakes them (the wake pipe stays readable from then
  // on) and joins them.
  class Tasks {
   public:
    explicit Tasks(ConsoleKit& kit) : kit_(kit) {}
    ~Tasks() {
      const char byte = 1;
      while (::write(kit_.wake_[1], &byte, 1) < 0 && errno == EINTR) {
      }
      for (std::thread& t : threads_) t.join();
    }
    template <typename F>
    void Start(F&& f) {
      threads_.emplace_back(std::forward<F>(f));
    }

   private:
    ConsoleKit& kit_;
    std::vector<std::thread> threads_;
  };

  void runExitOnce() {
    std::function<void()> exitNow;
    {
      std::lock_guard lock(mu_);
      if (exitRan_) return;
      exitRan_ = true;
      exitNow = onExit_;
    }
    if (exitNow) exitNow();
  }

  // Waits until fd is readable or the kit's tasks are told to end; false for the latter. A
  // negative timeout waits without limit; at its end the answer is true.
  bool waitReadable(int fd, int timeoutMs) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    while (true) {
      const int n = ::poll(fds, count, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      return fds[0].revents == 0;
    }
  }

  TrayItem* add(ConsoleItem* parent, const std::string& title, bool checkbox, bool checked) {
    std::lock_guard lock(mu_);
    const bool status = entries_.empty();
    items_.push_back(std::make_unique<ConsoleItem>(this, parent, title, checkbox, checked, status));
    ConsoleItem* item = items_.back().get();
    if (parent != nullptr) parent->hasChildren = true;
    entries_.push_back(item);
    if (status) printStatus(title);
    return item;
  }

  // Items a click can reach, in menu order: enabled, without a submenu of their own.
  std::vector<ConsoleItem*> clickable() {
    std::lock_guard lock(mu_);
    std::vector<ConsoleItem*> out;
    for (ConsoleItem* e : entries_) {
      if (e != nullptr && !e->hasChildren && !e->Disabled() && e->Visible()) out.push_back(e);
    }
    return out;
  }

  void printMenu() {
    std::string text = "Tessevo 菜单（输入编号或名称后回车；空行再显示菜单）：\n";
    const std::vector<ConsoleItem*> numbered = clickable();
    std::vector<ConsoleItem*> entries;
    {
      std::lock_guard lock(mu_);
      entries = entries_;
    }
    for (ConsoleItem* e : entries) {
      if (e == nullptr) {
        text += "     ----\n";
        continue;
      }
      if (!e->Visible()) continue;
      std::string number = "   ";
      for (size_t i = 0; i < numbered.size(); ++i) {
        if (numbered[i] == e) number = (i + 1 < 10 ? "  " : " ") + std::to_string(i + 1);
      }
      text += number + "  ";
      if (e->parent() != nullptr) text += "  ";
      if (e->checkbox()) text += e->Checked() ? "[x] " : "[ ] ";
      text += e->Title();
      if (e->hasChildren) text += " >";
      text += '\n';
    }
    std::lock_guard lock(outMu_);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  void note(const std::string& text) {
    std::lock_guard lock(outMu_);
    std::fprintf(stderr, "Tessevo: %s\n", text.c_str());
    std::fflush(stderr);
  }

  void handleLine(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) {
      printMenu();
      return;
    }
    const std::vector<ConsoleItem*> items = clickable();
    ConsoleItem* target = nullptr;
    for (ConsoleItem* item : items) {
      if (item->Title() == line) target = item;
    }
    if (target == nullptr && line.find_first_not_of("0123456789") == std::string::npos && line.size() < 4) {
      const size_t n = std::stoul(line);
      if (n >= 1 && n <= items.size()) target = items[n - 1];
    }
    if (target == nullptr) {
      note("没有这一项：" + line);
    } else if (!clicks_.Click(target)) {
      note("正忙，这次点击没有生效：" + target->Title());
    }
  }

  // End of input leaves the tray running: it can still be quit by a signal.
  void readInput() {
    std::string pending;
    char buf[4096];
    while (true) {
      if (!waitReadable(0, -1)) return;
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        handleLine(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty()) handleLine(pending);
  }

  // SIGINT and SIGTERM act as the quit command; SIGHUP (the terminal went away) ends the session.
  void waitSignals() {
    while (true) {
      if (!waitReadable(signals_, -1)) return;
      signalfd_siginfo info;
      const ssize_t n = ::read(signals_, &info, sizeof info);
      if (n != static_cast<ssize_t>(sizeof info)) continue;
      if (info.ssi_signo == SIGHUP) {
        {
          std::lock_guard lock(mu_);
          sessionEnd_ = true;
        }
        ended_.notify_all();
        return;
      }
      // The quit item is the last one. A signal that comes while the menu is still being built,
      // or while the loop is busy with another command, is delivered a moment later.
      while (true) {
        {
          std::lock_guard lock(mu_);
          if (quit_ || sessionEnd_) return;
        }
        ConsoleItem* quit = menuBuilt_ ? clickable().back() : nullptr;
        if (quit != nullptr && clicks_.Click(quit)) break;
        if (!waitReadable(-1, 50)) return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::unique_ptr<ConsoleItem>> items_;
  std::vector<ConsoleItem*> entries_;  // menu order; nullptr for a separator
  std::function<void()> onExit_;
  bool quitAsked_ = false, quit_ = false, sessionEnd_ = false, exitRan_ = false;
  std::atomic<bool> menuBuilt_{false};
  std::mutex outMu_;
  int signals_ = -1;        // the signal descriptor the signal task reads
  sigset_t previous_{};     // the making thread's mask before the kit blocked its signals
  int wake_[2] = {-1, -1};  // readable once Run's tasks are to end
};

void ConsoleItem::SetTitle(const std::string& title) {
  // Printed under the item's lock, so the lines come in the order the titles were set.
  std::lock_guard lock(mu_);
  if (title == title_) return;
  title_ = title;
  if (status_) kit_->printStatus(title);
}

}  // namespace

std::unique_ptr<TrayKit> NewTrayKit() { return std::make_unique<ConsoleKit>(); }

}  // namespace platform
