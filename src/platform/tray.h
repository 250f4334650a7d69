// The notification-area icon and its menu: the kit the client's whole user interface runs on.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// One entry of the menu. Every operation may be called from any task; the kit brings the change
// onto its own thread.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void Disable() = 0;
  virtual void Check() = 0;
  virtual void Uncheck() = 0;
  virtual std::string Title() const = 0;
  virtual bool Checked() const = 0;
  virtual bool Disabled() const = 0;
  // Whether the item is in the menu at all; an item of the top level can be left out and brought
  // back in its place (a submenu's items are always shown). Items start shown.
  virtual void SetVisible(bool visible) = 0;
  virtual bool Visible() const = 0;
};

// Clicks handed from the kit to one waiting command loop. A click counts only while the loop
// waits; one that comes while it is busy is dropped, never queued.
class ClickHub {
 public:
  // Waits for the next click; nullptr once Close has been called.
  TrayItem* Wait();
  // Hands a click to the waiting loop; false (and nothing happens) when none waits.
  bool Click(TrayItem* item);
  // Ends every wait, now and later.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool closed_ = false;
  TrayItem* clicked_ = nullptr;
};

// What the system says about the machine's power, as the kit's window hears it.
enum class PowerEvent {
  Suspending,  // the machine is about to sleep
  Resumed,     // the machine woke up: connections made before the sleep may be dead
};

// Hands power events from the kit's thread to at most one handler. The handler runs on the kit's
// own thread, so it only passes the event on and returns.
class PowerRelay {
 public:
  // Sets the handler, or removes it with nullptr. Returns once no call of the previous handler runs,
  // so what the old handler used may go away then; never call it from inside a handler.
  void Set(std::function<void(PowerEvent)> handler);
  // Calls the handler, if there is one; false when there is none.
  bool Deliver(PowerEvent event);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::function<void(PowerEvent)> handler_;
  int delivering_ = 0;
};

// The end of the user's session, as the system tells the tray's window.
enum class SessionEnd {
  Asked,      // the system asks whether the session may end (WM_QUERYENDSESSION)
  Cancelled,  // it does not end after all (WM_ENDSESSION with FALSE)
  Now,        // it ends (WM_ENDSESSION with TRUE); onExit follows at once, on the same thread
};

class TrayKit {
 public:
  virtual ~TrayKit() = default;

  // The icon from the bytes of a complete ICO file, and the tooltip (cut to what the system shows).
  virtual void SetIcon(std::string_view ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;

  // Builds the menu, top to bottom; an empty tooltip means none. Items live as long as the kit.
  virtual TrayItem* AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  // An item, or a checkbox with its first state, in the submenu of parent.
  virtual TrayItem* AddSubItem(TrayItem* parent, const std::string& title, const std::string& tooltip,
                               bool checkbox, bool checked) = 0;

  // Where clicks arrive.
  ClickHub& Clicks() { return clicks_; }
  // Where the machine's sleep and wake-up arrive. Only the Windows kit hears them (its window gets
  // WM_POWERBROADCAST); the console kit has no such source and never delivers one.
  PowerRelay& Power() { return power_; }
  // Where the end of the user's session is told, on the loop's thread, one call at a time. Only
  // the Windows kit tells it (the console kit's end comes as onExit alone). Set before Run.
  void OnSessionEnd(std::function<void(SessionEnd)> handler) { sessionEnd_ = std::move(handler); }

  // Runs the kit's message loop on the calling thread until the tray has quit. onReady runs once,
  // on a task of its own, once the icon exists. onExit runs at most once: synchronously inside
  // Quit (after the icon is gone) on the task that asks, or on the loop's thread when the session
  // ends without a Quit (log-off, shut-down, the terminal going away).
  virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Removes the icon, runs onExit, and ends the loop. Later calls do nothing.
  virtual void Quit() = 0;

 protected:
  void tellSessionEnd(SessionEnd what) {
    if (sessionEnd_) sessionEnd_(what);
  }

  ClickHub clicks_;
  PowerRelay power_;
  std::function<void(SessionEnd)> sessionEnd_;
};

// The platform's kit: the notification area on Windows, the console tray on Linux (status lines
// on standard output, the menu on standard error, clicks as lines on standard input).
std::unique_ptr<TrayKit> NewTrayKit();

}  // namespace platform
