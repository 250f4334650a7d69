#include "platform/win32/tray_win32.h"

#include <shellapi.h>
#include <windows.h>
#include <windowsx.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tray.h"
#include "platform/wake_filter.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace tray_win32 {

bool CallbackFromShell(DWORD foregroundPid, DWORD shellPid, DWORD ownPid) {
  if (shellPid == 0 || foregroundPid == 0) return true;
  return foregroundPid == shellPid || foregroundPid == ownPid;
}

std::wstring CutUtf16(std::wstring_view text, size_t maxUnits) {
  text = text.substr(0, text.find(L'\0'));
  if (text.size() <= maxUnits) return std::wstring(text);
  size_t cut = maxUnits;
  if (cut > 0 && IS_HIGH_SURROGATE(text[cut - 1])) --cut;
  return std::wstring(text.substr(0, cut));
}

std::wstring TipText(std::string_view utf8) { return CutUtf16(W(utf8), kTipUnits); }

HICON IconFromIco(std::string_view ico, int size) {
  auto byte = [&](size_t at) { return static_cast<BYTE>(ico[at]); };
  auto word = [&](size_t at) { return static_cast<WORD>(byte(at) | byte(at + 1) << 8); };
  auto dword = [&](size_t at) {
    return static_cast<DWORD>(word(at) | static_cast<DWORD>(word(at + 2)) << 16);
  };
  if (ico.size() < 6 || word(0) != 0 || word(2) != 1) return nullptr;
  const size_t count = word(4);
  if (ico.size() < 6 + 16 * count) return nullptr;

  // LookupIconIdFromDirectoryEx reads a resource directory, whose entries end in an id where the
  // file's hold the image's offset: rebuild the directory from the images that lie inside the file.
  struct Image {
    size_t offset, size;
  };
  std::vector<Image> images;
  std::vector<BYTE> dir(6, 0);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * i;
    const size_t bytes = dword(e + 8), offset = dword(e + 12);
    if (bytes == 0 || offset > ico.size() || bytes > ico.size() - offset) continue;
    images.push_back({offset, bytes});
    dir.insert(dir.end(), ico.begin() + e, ico.begin() + e + 12);  // size, colours, planes, bits, bytes
    const WORD id = static_cast<WORD>(images.size());
    dir.push_back(static_cast<BYTE>(id & 0xff));
    dir.push_back(static_cast<BYTE>(id >> 8));
  }
  if (images.empty()) return nullptr;
  dir[2] = 1;
  dir[4] = static_cast<BYTE>(images.size() & 0xff);
  dir[5] = static_cast<BYTE>(images.size() >> 8);

  const int id = LookupIconIdFromDirectoryEx(dir.data(), TRUE, size, size, LR_DEFAULTCOLOR);
  if (id < 1 || static_cast<size_t>(id) > images.size()) return nullptr;
  const Image& image = images[id - 1];
  auto* bits = reinterpret_cast<BYTE*>(const_cast<char*>(ico.data() + image.offset));
  return CreateIconFromResourceEx(bits, static_cast<DWORD>(image.size), TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

// The client is aware of each monitor's DPI (its manifest), so the system metrics of the
// log-on DPI no longer fit: the notification area's own DPI is that of the taskbar's window.
UINT NotificationAreaDpi() {
  if (HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr)) {
    if (const UINT dpi = GetDpiForWindow(taskbar); dpi != 0) return dpi;
  }
  const UINT dpi = GetDpiForSystem();
  return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

int IconSizeForDpi(UINT dpi) {
  const int size = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
  return size > 0 ? size : MulDiv(16, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

std::optional<PowerSignal> PowerSignalOf(WPARAM wp, LPARAM lp) {
  switch (wp) {
    case PBT_APMSUSPEND:
      return PowerSignal::Suspend;
    case PBT_APMRESUMEAUTOMATIC:
    case PBT_APMRESUMESUSPEND:
      return PowerSignal::Resume;
    case PBT_POWERSETTINGCHANGE: {
      const auto* setting = reinterpret_cast<const POWERBROADCAST_SETTING*>(lp);
      if (setting == nullptr || !IsEqualGUID(setting->PowerSetting, GUID_CONSOLE_DISPLAY_STATE) ||
          setting->DataLength < sizeof(DWORD))
        return std::nullopt;
      DWORD state = 0;
      std::memcpy(&state, setting->Data, sizeof state);
      return state == 0 ? PowerSignal::DisplayOff : PowerSignal::DisplayOn;  // 1 on, 2 dimmed
    }
  }
  return std::nullopt;
}

// Without these a window hears sleep only where the system really suspends: modern standby
// (S0ix) tells registered windows alone, and the display's state comes only to those who ask.
PowerNotifications RegisterPowerNotifications(HWND hwnd) {
  return {RegisterSuspendResumeNotification(hwnd, DEVICE_NOTIFY_WINDOW_HANDLE),
          RegisterPowerSettingNotification(hwnd, &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_WINDOW_HANDLE)};
}

void UnregisterPowerNotifications(const PowerNotifications& notes) {
  if (notes.suspendResume != nullptr) UnregisterSuspendResumeNotification(notes.suspendResume);
  if (notes.display != nullptr) UnregisterPowerSettingNotification(notes.display);
}

}  // namespace tray_win32

namespace {

using namespace tray_win32;

// Messages the kit posts to its own window.
constexpr UINT kSyncMessage = WM_APP + 2;  // the record changed: bring the menu and icon up to date
constexpr UINT kQuitMessage = WM_APP + 3;  // Quit has run: end the loop
// While the notification area refuses the icon (Explorer not up yet at log-on), adding is retried
// on this timer as well as on "TaskbarCreated".
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 2000;
constexpr size_t kSeparator = static_cast<size_t>(-1);

class Win32Tray;

// One menu entry. Its fields belong to the kit's record and are guarded by the kit's mutex.
class Item final : public TrayItem {
 public:
  Item(Win32Tray* kit, size_t index, std::string title, bool checked)
      : kit_(kit), index_(index), title_(std::move(title)), checked_(checked) {}

  void SetTitle(const std::string& title) override;
  void Disable() override;
  void Check() override;
  void Uncheck() override;
  std::string Title() const override;
  bool Checked() const override;
  bool Disabled() const override;
  void SetVisible(bool visible) override;
  bool Visible() const override;

 private:
  friend class Win32Tray;
  Win32Tray* const kit_;
  const size_t index_;
  std::string title_;
  bool checked_;
  bool disabled_ = false;
  bool hidden_ = false;
  std::vector<size_t> children_;  // the items of its submenu, in order
};

// What the window thread last put into the menu for one item.
struct Shown {
  HMENU in = nullptr;   // the menu holding the item
  HMENU sub = nullptr;  // its submenu, once it has children
  size_t children = 0;
  std::wstring title;
  bool checked = false, disabled = false;
  bool hidden = false;  // left out of the menu (top level only)
};

// A copy of the record, taken under the lock and applied without it.
struct Snapshot {
  struct Entry {
    std::wstring title;
    bool checked, disabled, hidden;
    std::vector<size_t> children;
  };
  std::vector<Entry> items;
  std::vector<size_t> top;
  std::wstring tip;
  uint64_t iconGen = 0;
  std::string ico;
};

// Every task changes the record (items, tooltip, icon) under mu_ and asks the window thread to
// catch up with one posted message; the window thread copies the record and applies the
// difference to the menu and the icon. Requests made while one is pending share it, and the last
// value set always wins, whichever tasks set them. Menu items show no tooltips of their own in
// the notification area's menus, so items' tooltips are not kept.
class Win32Tray final : public TrayKit {
 public:
  // Waits for the ready callback to return.
  ~Win32Tray() override {
    if (readyTask_.joinable()) readyTask_.join();
  }

  void SetIcon(std::string_view ico) override {
    {
      std::lock_guard lock(mu_);
      ico_.assign(ico);
      ++iconGen_;
    }
    requestSync();
  }

  void SetTooltip(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      tip_ = text;
    }
    requestSync();
  }

  TrayItem* AddItem(const std::string& title, const std::string&) override {
    Item* item;
    {
      std::lock_guard lock(mu_);
      item = newItem(title, false);
      top_.push_back(item->index_);
    }
    requestSync();
    return item;
  }

  void AddSeparator() override {
    {
      std::lock_guard lock(mu_);
      top_.push_back(kSeparator);
    }
    requestSync();
  }

  // A parent that is not one of this kit's items puts the new item into the top-level menu.
  TrayItem* AddSubItem(TrayItem* parent, const std::string& title, const std::string&, bool,
                       bool checked) override {
    Item* item;
    {
      std::lock_guard lock(mu_);
      item = newItem(title, checked);
      auto* p = dynamic_cast<Item*>(parent);
      if (p != nullptr && p->kit_ == this)
        p->children_.push_back(item->index_);
      else
        top_.push_back(item->index_);
    }
    requestSync();
    return item;
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard lock(mu_);
      if (ran_) return;
      ran_ = true;
      onReady_ = std::move(onReady);
      onExit_ = std::move(onExit);
    }
    if (!exitClaimed_.load()) runLoop();  // a Quit before Run leaves nothing to run
    clicks_.Close();
  }

  void Quit() override {
    if (exitClaimed_.exchange(true)) return;
    const HWND hwnd = hwnd_.load();
    if (hwnd != nullptr) removeIcon(hwnd);
    runExit();
    if (hwnd != nullptr) PostMessageW(hwnd, kQuitMessage, 0, 0);
  }

  // Called by the items, under no lock.
  template <typename F>
  void change(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    requestSync();
  }
  std::mutex& mu() const { return mu_; }

 private:
  Item* newItem(const std::string& title, bool checked) {
    items_.push_back(std::make_unique<Item>(this, items_.size(), title, checked));
    return items_.back().get();
  }

  void requestSync() {
    const HWND hwnd = hwnd_.load();
    if (hwnd == nullptr) return;  // the window applies the whole record when it is made
    if (syncPosted_.exchange(true)) return;
    if (!PostMessageW(hwnd, kSyncMessage, 0, 0)) syncPosted_.store(false);
  }

  void runExit() {
    std::function<void()> onExit;
    {
      std::lock_guard lock(mu_);
      onExit = std::move(onExit_);
      onExit_ = nullptr;
    }
    if (onExit) onExit();
  }

  // --- the window thread ---

  void runLoop() {
    static const ATOM registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = windowProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kWindowClass;
      return RegisterClassExW(&wc);
    }();
    // A top-level window, not a message-only one: only top-level windows hear "TaskbarCreated".
    const HWND hwnd = registered == 0
                          ? nullptr
                          : CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0,
                                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (hwnd == nullptr) {
      // Without a window there is no tray to show: end as a quit would, so the caller stops.
      if (!exitClaimed_.exchange(true)) runExit();
      return;
    }
    menu_ = CreatePopupMenu();
    const PowerNotifications powerNotes = RegisterPowerNotifications(hwnd);
    // The client runs elevated; Explorer does not, and its broadcast would otherwise be filtered.
    ChangeWindowMessageFilterEx(hwnd, taskbarCreated(), MSGFLT_ALLOW, nullptr);
    ChangeWindowMessageFilterEx(hwnd, kCallbackMessage, MSGFLT_ALLOW, nullptr);
    hwnd_.store(hwnd);
    sync();
    // A Quit before hwnd_ was set could neither remove an icon nor post its message.
    if (exitClaimed_.load()) {
      DestroyWindow(hwnd);
    } else if (!tryAddIcon(hwnd)) {
      SetTimer(hwnd, kRetryTimer, kRetryMs, nullptr);
    }

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    UnregisterPowerNotifications(powerNotes);
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    hwnd_.store(nullptr);
    DestroyMenu(menu_);  // also destroys the submenus
    menu_ = nullptr;
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = nullptr;
    dropDefaultIcon();
  }

  static UINT taskbarCreated() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
    if (message == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wp, lp);
    return self->handle(hwnd, message, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
    if (message == taskbarCreated()) {
      // Explorer (re)started with an empty notification area, or the display's scaling changed:
      // the icon is made again at the current size and added again.
      iconShown_ = false;
      shownIconGen_ = ~uint64_t{0};
      dropDefaultIcon();
      sync();
      if (!exitClaimed_.load() && !tryAddIcon(hwnd)) SetTimer(hwnd, kRetryTimer, kRetryMs, nullptr);
      return 0;
    }
    switch (message) {
      case kSyncMessage:
        syncPosted_.store(false);
        sync();
        return 0;
      case kCallbackMessage:
        // Any program may post this message (see CallbackFromShell): a menu opens only for what
        // a user did at the shell's taskbar.
        if (!fromShell()) return 0;
        // Version 4 events only: the older mouse messages come as well, and answering both would
        // open a second menu inside the first.
        switch (LOWORD(lp)) {
          case WM_CONTEXTMENU:
          case NIN_SELECT:
          case NIN_KEYSELECT:
            showMenu(hwnd, GET_X_LPARAM(wp), GET_Y_LPARAM(wp));
        }
        return 0;
      case WM_COMMAND:
        if (lp == 0) click(LOWORD(wp));
        return 0;
      case WM_TIMER:
        if (wp == kRetryTimer && (exitClaimed_.load() || tryAddIcon(hwnd))) KillTimer(hwnd, kRetryTimer);
        return 0;
      case kQuitMessage:
        EndMenu();
        DestroyWindow(hwnd);
        return 0;
      case WM_POWERBROADCAST:
        // A user's wake-up comes as PBT_APMRESUMEAUTOMATIC and then PBT_APMRESUMESUSPEND, an
        // unattended one as the first alone; with modern standby the display's return may be all
        // there is. The filter makes one wake-up of them (WakeFilter).
        if (auto signal = PowerSignalOf(wp, lp)) {
          if (auto event = wake_.Feed(*signal)) power_.Deliver(*event);
        }
        return TRUE;
      case WM_QUERYENDSESSION:
        // From here on the system may end the core at any moment: that is no crash.
        tellSessionEnd(SessionEnd::Asked);
        return TRUE;
      case WM_ENDSESSION:
        // The process may be ended as soon as this returns, so everything happens in here.
        if (wp != TRUE) tellSessionEnd(SessionEnd::Cancelled);
        if (wp == TRUE) {
          tellSessionEnd(SessionEnd::Now);
          if (!exitClaimed_.exchange(true)) {
            removeIcon(hwnd);
            runExit();
          }
          DestroyWindow(hwnd);
        }
        return 0;
      case WM_DESTROY:
        if (!exitClaimed_.exchange(true)) {
          removeIcon(hwnd);
          runExit();
        } else {
          removeIcon(hwnd);  // an add racing a Quit may have put it back
        }
        // From here on nothing is posted to the handle, which Windows may give to another window.
        hwnd_.store(nullptr);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wp, lp);
  }

  static bool fromShell() {
    DWORD shell = 0, front = 0;
    if (const HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr)) GetWindowThreadProcessId(taskbar, &shell);
    if (const HWND foreground = GetForegroundWindow()) GetWindowThreadProcessId(foreground, &front);
    return CallbackFromShell(front, shell, GetCurrentProcessId());
  }

  void showMenu(HWND hwnd, int x, int y) {
    if (menuOpen_) return;  // Windows may report one key press twice
    menuOpen_ = true;
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    const UINT id =
        TrackPopupMenu(menu_, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, x, y, 0, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    menuOpen_ = false;
    if (id != 0) click(id);
  }

  void click(UINT id) {
    TrayItem* item = nullptr;
    {
      std::lock_guard lock(mu_);
      if (id < kFirstCommandId || id - kFirstCommandId >= items_.size()) return;
      Item* it = items_[id - kFirstCommandId].get();
      if (it->disabled_ || it->hidden_ || !it->children_.empty()) return;
      item = it;
    }
    clicks_.Click(item);
  }

  NOTIFYICONDATAW iconData(HWND hwnd) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    return nid;
  }

  // Any task may remove the icon; removing one that is gone does nothing.
  void removeIcon(HWND hwnd) const {
    NOTIFYICONDATAW nid = iconData(hwnd);
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  bool tryAddIcon(HWND hwnd) {
    NOTIFYICONDATAW nid = iconData(hwnd);
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kCallbackMessage;
    nid.hIcon = icon_ != nullptr ? icon_ : defaultIcon();
    std::wcsncpy(nid.szTip, shownTip_.c_str(), kTipUnits);
    // An add that timed out may still have taken place; then modifying it succeeds.
    if (!Shell_NotifyIconW(NIM_ADD, &nid) && !Shell_NotifyIconW(NIM_MODIFY, &nid)) return false;
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
    if (exitClaimed_.load()) {  // a Quit removed the icon while it was being added
      removeIcon(hwnd);
      return false;
    }
    iconShown_ = true;
    if (!readyStarted_) {
      readyStarted_ = true;
      std::function<void()> onReady;
      {
        std::lock_guard lock(mu_);
        onReady = std::move(onReady_);
      }
      readyTask_ = std::thread([f = std::move(onReady)] {
        if (f) f();
      });
    }
    return true;
  }

  // Until the program sets one, the icon is the executable's own (resource 1), else Windows' default.
  // It is made at the notification area's size each time the icon is added anew.
  HICON defaultIcon() {
    if (ownIcon_ == nullptr) {
      const int size = IconSizeForDpi(NotificationAreaDpi());
      ownIcon_ = static_cast<HICON>(
          LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
      ownIconMade_ = ownIcon_ != nullptr;
      if (ownIcon_ == nullptr) ownIcon_ = LoadIconW(nullptr, IDI_APPLICATION);
    }
    return ownIcon_;
  }
  void dropDefaultIcon() {
    if (ownIconMade_ && ownIcon_ != nullptr) DestroyIcon(ownIcon_);
    ownIcon_ = nullptr;
    ownIconMade_ = false;
  }

  Snapshot snapshot() {
    Snapshot s;
    std::lock_guard lock(mu_);
    s.items.reserve(items_.size());
    for (const auto& it : items_)
      s.items.push_back({menuText(it->title_), it->checked_, it->disabled_, it->hidden_, it->children_});
    s.top = top_;
    s.tip = TipText(tip_);
    s.iconGen = iconGen_;
    if (iconGen_ != shownIconGen_) s.ico = ico_;
    return s;
  }

  // Menus take "&" as the mark of a shortcut letter; titles show it as written.
  static std::wstring menuText(const std::string& title) {
    std::wstring out;
    for (wchar_t c : W(title)) {
      out += c;
      if (c == L'&') out += L'&';
    }
    return out;
  }

  void appendItem(HMENU into, size_t index, const Snapshot::Entry& e) { insertItem(into, GetMenuItemCount(into), index, e); }

  void insertItem(HMENU into, int at, size_t index, const Snapshot::Entry& e) {
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_FTYPE;
    mii.fType = MFT_STRING;
    mii.fState = (e.checked ? MFS_CHECKED : 0) | (e.disabled ? MFS_DISABLED : 0);
    mii.wID = kFirstCommandId + static_cast<UINT>(index);
    mii.dwTypeData = const_cast<wchar_t*>(e.title.c_str());
    InsertMenuItemW(into, at, TRUE, &mii);
    Shown& s = shown_[index];
    s.in = into;
    s.hidden = false;
    s.title = e.title;
    s.checked = e.checked;
    s.disabled = e.disabled;
  }

  void sync() {
    const Snapshot snap = snapshot();
    shown_.resize(snap.items.size());

    for (; shownTop_ < snap.top.size(); ++shownTop_) {
      const size_t index = snap.top[shownTop_];
      if (index == kSeparator) {
        AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
      } else if (snap.items[index].hidden) {
        shown_[index].in = menu_;  // in the menu's order, left out for now
        shown_[index].hidden = true;
      } else {
        appendItem(menu_, index, snap.items[index]);
      }
    }
    // Items of the top level left out or brought back: a returning one goes where it belongs,
    // after the separators and shown items that precede it.
    int at = 0;
    for (size_t k = 0; k < shownTop_; ++k) {
      const size_t index = snap.top[k];
      if (index == kSeparator) {
        ++at;
        continue;
      }
      const Snapshot::Entry& e = snap.items[index];
      Shown& s = shown_[index];
      if (e.hidden && !s.hidden) {
        RemoveMenu(menu_, kFirstCommandId + static_cast<UINT>(index), MF_BYCOMMAND);
        s.hidden = true;
      } else if (!e.hidden && s.hidden) {
        const HMENU sub = s.sub;
        insertItem(menu_, at, index, e);
        if (sub != nullptr) {
          MENUITEMINFOW mii{};
          mii.cbSize = sizeof mii;
          mii.fMask = MIIM_SUBMENU;
          mii.hSubMenu = sub;
          SetMenuItemInfoW(menu_, kFirstCommandId + static_cast<UINT>(index), FALSE, &mii);
        }
      }
      if (!s.hidden) ++at;
    }
    // A child always comes after its parent, so one pass in add order builds nested submenus too.
    for (size_t i = 0; i < snap.items.size(); ++i) {
      const Snapshot::Entry& e = snap.items[i];
      Shown& s = shown_[i];
      if (s.in == nullptr || s.hidden) continue;  // not in any menu yet, or left out
      if (e.title != s.title || e.checked != s.checked || e.disabled != s.disabled) {
        MENUITEMINFOW mii{};
        mii.cbSize = sizeof mii;
        mii.fMask = MIIM_STRING | MIIM_STATE;
        mii.fState = (e.checked ? MFS_CHECKED : 0) | (e.disabled ? MFS_DISABLED : 0);
        mii.dwTypeData = const_cast<wchar_t*>(e.title.c_str());
        SetMenuItemInfoW(s.in, kFirstCommandId + static_cast<UINT>(i), FALSE, &mii);
        s.title = e.title;
        s.checked = e.checked;
        s.disabled = e.disabled;
      }
      if (s.children < e.children.size() && s.sub == nullptr) {
        s.sub = CreatePopupMenu();
        MENUITEMINFOW mii{};
        mii.cbSize = sizeof mii;
        mii.fMask = MIIM_SUBMENU;
        mii.hSubMenu = s.sub;
        SetMenuItemInfoW(s.in, kFirstCommandId + static_cast<UINT>(i), FALSE, &mii);
      }
      for (; s.children < e.children.size(); ++s.children) {
        const size_t child = e.children[s.children];
        appendItem(s.sub, child, snap.items[child]);
      }
    }

    const HWND hwnd = hwnd_.load();
    UINT flags = 0;
    if (snap.iconGen != shownIconGen_) {
      shownIconGen_ = snap.iconGen;
      // Bytes that hold no usable image leave the icon as it is.
      if (HICON icon = IconFromIco(snap.ico, IconSizeForDpi(NotificationAreaDpi()))) {
        if (icon_ != nullptr) DestroyIcon(icon_);  // the shell keeps a copy of what it was given
        icon_ = icon;
        flags |= NIF_ICON;
      }
    }
    if (snap.tip != shownTip_) {
      shownTip_ = snap.tip;
      flags |= NIF_TIP | NIF_SHOWTIP;
    }
    if (flags != 0 && iconShown_ && !exitClaimed_.load()) {
      NOTIFYICONDATAW nid = iconData(hwnd);
      nid.uFlags = flags;
      nid.hIcon = icon_;
      std::wcsncpy(nid.szTip, shownTip_.c_str(), kTipUnits);
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
  }

  mutable std::mutex mu_;
  // The record, under mu_. Items are never removed, so their addresses and ids stay valid.
  std::deque<std::unique_ptr<Item>> items_;
  std::vector<size_t> top_;  // item indexes and kSeparator, top to bottom
  std::string tip_;
  std::string ico_;
  uint64_t iconGen_ = 0;
  bool ran_ = false;
  std::function<void()> onReady_, onExit_;

  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> syncPosted_{false};
  std::atomic<bool> exitClaimed_{false};  // Quit, the session's end or the window's end came first
  std::thread readyTask_;

  // Only the window thread touches these.
  HMENU menu_ = nullptr;
  std::vector<Shown> shown_;
  size_t shownTop_ = 0;
  std::wstring shownTip_;
  uint64_t shownIconGen_ = 0;
  HICON icon_ = nullptr;
  HICON ownIcon_ = nullptr;
  bool ownIconMade_ = false;  // ownIcon_ is ours to destroy (not the system's shared one)
  bool iconShown_ = false;
  bool readyStarted_ = false;
  bool menuOpen_ = false;
  WakeFilter wake_;
};

void Item::SetTitle(const std::string& title) {
  kit_->change([&] { title_ = title; });
}
void Item::Disable() {
  kit_->change([&] { disabled_ = true; });
}
void Item::Check() {
  kit_->change([&] { checked_ = true; });
}
void Item::Uncheck() {
  kit_->change([&] { checked_ = false; });
}
std::string Item::Title() const {
  std::lock_guard lock(kit_->mu());
  return title_;
}
bool Item::Checked() const {
  std::lock_guard lock(kit_->mu());
  return checked_;
}
bool Item::Disabled() const {
  std::lock_guard lock(kit_->mu());
  return disabled_;
}
void Item::SetVisible(bool visible) {
  kit_->change([&] { hidden_ = !visible; });
}
bool Item::Visible() const {
  std::lock_guard lock(kit_->mu());
  return !hidden_;
}

}  // namespace

std::unique_ptr<TrayKit> NewTrayKit() { return std::make_unique<Win32Tray>(); }

}  // namespace platform
