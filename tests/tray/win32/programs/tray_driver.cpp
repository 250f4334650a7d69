// Drives a program's notification-area icon and menu from outside, as a user would, for tests
// under Wine: it finds the tray window by class, opens the menu through the icon's callback
// message, reads and chooses items, reads and closes message boxes, and takes screenshots. Run it
// on the program's desktop (under Wine: `wine explorer /desktop=NAME tray_driver.exe …`), or name
// that desktop with --desktop when it is started from elsewhere and its exit status and output are
// wanted (explorer hands the program on and ends at once). Reading menus, tooltips and box icons
// goes through tray_probe.dll, which must lie beside it.
#include <windows.h>
// The headers below need windows.h before them.
#include <shellapi.h>
#include <wincodec.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/win32/tray_win32.h"
#include "platform/win32/wstr.h"
#include "tray_probe.h"

namespace {

using platform::U8;
using platform::W;

// Shown on standard error after the reason when the command line is wrong, and on standard output
// for --help. The command names stand here, in Known and in Run, and in TakesArgument for those
// with an argument, so a new command has to be added in each of them.
const char kUsage[] =
    "usage: tray_driver [OPTION VALUE]... COMMAND [ARG] [[OPTION VALUE]... COMMAND [ARG]]...\n"
    "Commands run in order; the first that fails ends the run with status 1 (status 2: bad usage).\n"
    "An option holds for the commands after it.\n"
    "Commands:\n"
    "  wait-window      wait for the tray window; prints: window PID\n"
    "  icon             prints: icon present | icon absent\n"
    "  wait-icon        wait until the icon is present\n"
    "  menu             open the menu (unless open) and print it, one line per entry:\n"
    "                   item TAB depth TAB id TAB flags TAB title; flags: separator, checked,\n"
    "                   disabled, submenu (comma-separated) or -; the menu stays open\n"
    "  close            close the open menu\n"
    "  forged-menu      post the icon's callback as a program of its own would, with a window of\n"
    "                   its own in front rather than the taskbar; prints: menu opened | menu not opened\n"
    "  click TITLE      choose the enabled item TITLE (any depth); prints: clicked TAB id TAB title\n"
    "  command ID       send WM_COMMAND with a raw command id, as a menu would (also one the menu\n"
    "                   would refuse: disabled, or only opening a submenu)\n"
    "  tooltips         print the notification area's tooltip texts: tooltip TAB text\n"
    "  screenshot FILE  save the screen as PNG; prints: screenshot TAB FILE\n"
    "  boxes            print the message boxes: box TAB icon TAB title TAB text\n"
    "  wait-box         wait for a message box; prints: boxes TAB COUNT\n"
    "  close-boxes      close every message box with its OK button; prints: closed TAB COUNT\n"
    "  taskbar-created  remove the icon and announce TaskbarCreated, as a restarting Explorer does\n"
    "  end-session      tell the window the user logs off (WM_QUERYENDSESSION, WM_ENDSESSION)\n"
    "  close-window     ask the window to close (WM_CLOSE)\n"
    "  suspend          tell the window the machine goes to sleep (WM_POWERBROADCAST, PBT_APMSUSPEND)\n"
    "  resume           tell the window the machine woke up for a user, as Windows does: "
    "PBT_APMRESUMEAUTOMATIC\n"
    "                   then PBT_APMRESUMESUSPEND\n"
    "  power-status     tell the window the power status changed (WM_POWERBROADCAST,\n"
    "                   PBT_APMPOWERSTATUSCHANGE), neither a sleep nor a wake-up; sent, so the\n"
    "                   window has handled it when the command ends\n"
    "  wait-gone        wait until the tray window is gone\n"
    "Texts are printed in UTF-8 with backslash, tab and line ends escaped as \\\\, \\t, \\n, \\r.\n"
    "Options:\n"
    "  --desktop NAME   work on the desktop NAME instead of the one this program started on; for\n"
    "                   the whole run, so it comes before every command\n"
    "  --class NAME     the tray window's class (default HalvarnTrayWindow)\n"
    "  --timeout MS     how long a command waits for what it needs (default 10000)\n"
    "  --at X,Y         where the menu opens (default: the bottom-right corner of the screen)\n"
    "  --event EVENT    the icon event that opens the menu: context (right click, the default),\n"
    "                   select (left click) or key (Enter on the icon)\n";

// Thrown to end the current command. main prints the message behind the command's name and returns
// 1, so the steps after it do not run.
struct Failure {
  std::string message;
};

// The settings one command runs under. main copies the values in force into each step, so in
// `--timeout 500 icon --timeout 2000 menu` icon runs with 500 ms and menu with 2000 ms.
struct Options {
  std::wstring windowClass = platform::tray_win32::kWindowClass;
  std::chrono::milliseconds timeout{10000};
  // Empty means the corner that anchor() works out when the menu is opened, not when the options
  // are read.
  std::optional<POINT> at;
  // Goes into the low word of the callback's lParam, where the tray icon's event is expected.
  UINT event = WM_CONTEXTMENU;
};

// Keeps a record on one line and its fields apart. Going byte by byte through UTF-8 cannot split a
// character, because the bytes of multi-byte characters are all 0x80 or above and so never equal
// one of the four escaped ones.
std::string escape(const std::wstring& text) {
  std::string out;
  for (char c : U8(text)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The flush lets a test that reads through a pipe see each line while later commands are still
// running.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Checks cond until it holds or the time is up, while answering messages sent to this thread.
bool waitFor(const Options& opt, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + opt.timeout;
  while (true) {
    if (cond()) return true;
    // The last look at the deadline counts a condition that came true since the check above.
    if (std::chrono::steady_clock::now() >= end) return cond();
    // With no handles given this is a pause of at most 10 ms, cut short by a message. The loop
    // below then takes in what has arrived; without it, whoever sends to a window of this thread
    // would be kept waiting during long waits.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
}

// The buffer starts zeroed, so a call that fails, say on a window that has just gone, gives an
// empty name, which matches neither class that windowsOf is asked for.
std::wstring className(HWND hwnd) {
  wchar_t name[256] = {};
  GetClassNameW(hwnd, name, 256);
  return name;
}

// Visible top-level windows of a class, optionally only those of one thread.
std::vector<HWND> windowsOf(const std::wstring& cls, DWORD thread = 0) {
  // The callback has to be a plain function pointer, so its lambda captures nothing and gets this
  // struct through the LPARAM. Holding cls by reference is enough, since EnumWindows makes its
  // calls before it returns.
  struct Search {
    const std::wstring& cls;
    DWORD thread;
    std::vector<HWND> found;
  } search{cls, thread, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        // Thread 0 switches the filter off: message boxes are looked for on the whole desktop,
        // menus only on the tray window's thread.
        if (IsWindowVisible(hwnd) && className(hwnd) == s->cls &&
            (s->thread == 0 || GetWindowThreadProcessId(hwnd, nullptr) == s->thread)) {
          s->found.push_back(hwnd);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring windowText(HWND hwnd) {
  // WM_GETTEXT, unlike GetWindowText, also reads the controls of other processes.
  DWORD_PTR length = 0;
  // The timeout keeps a program that hangs from holding up the driver. Its text then reads as
  // empty, just like that of a window without one.
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return L"";
  // The size given to WM_GETTEXT includes the closing null, which the length leaves out: for "OK"
  // the length is 2, the buffer 3, and got is 2 again, so the resize drops the null. If the second
  // call fails, got stays 0 and the result is empty.
  std::wstring text(length + 1, L'\0');
  DWORD_PTR got = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                      5000, &got);
  text.resize(got);
  return text;
}

// Asks the probe, hooked into the thread that owns target, and returns its answer.
class Probe {
 public:
  // The DLL is loaded into this process too, because setting a hook in another process's thread
  // takes the module handle and the hook's address. Any step that fails throws, which fails the
  // command that first needed the probe.
  Probe() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    // Swaps the program's file name for the DLL's; the + 1 keeps the separator, so
    // `C:\t\tray_driver.exe` gives `C:\t\tray_probe.dll`.
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"tray_probe.dll";
    dll_ = LoadLibraryW(path.c_str());
    if (dll_ == nullptr) throw Failure{"cannot load " + U8(path)};
    hook_ = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(dll_, tray_probe::kHookName)));
    if (hook_ == nullptr) throw Failure{"tray_probe.dll lacks its hook"};
    WNDCLASSW wc{};
    wc.lpfnWndProc = replyProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"HalvarnTrayDriverReply";
    RegisterClassW(&wc);
    // A message-only window, which is never shown and is not found by EnumWindows. It keeps the
    // address of this Probe for replyProc, so the object must stay where it was built; Driver
    // builds it in place in its optional.
    reply_ =
        CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
    if (reply_ == nullptr) throw Failure{"cannot create the reply window"};
  }

  // Hooks the target's thread for one question only. The answer comes as WM_COPYDATA to reply_
  // while this thread is still inside SendMessageTimeoutW, which lets incoming sent messages
  // through, so answer_ is filled by the time the call returns and no message loop is needed.
  std::wstring Ask(HWND target, tray_probe::Request request) {
    const DWORD thread = GetWindowThreadProcessId(target, nullptr);
    // This kind of hook sees messages that are sent, not posted, so the question below has to be
    // sent.
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, hook_, dll_, thread);
    if (hook == nullptr)
      throw Failure{"cannot hook the window's thread (error " + std::to_string(GetLastError()) + ")"};
    answered_ = false;
    answer_.clear();
    DWORD_PTR result = 0;
    // Registering the same name gives the same number in every process, and one that does not
    // collide with the window's own messages.
    const UINT message = RegisterWindowMessageW(tray_probe::kMessageName);
    const bool sent = SendMessageTimeoutW(target, message, request, reinterpret_cast<LPARAM>(reply_),
                                          SMTO_ABORTIFHUNG, 10000, &result) != 0;
    // Taken out before the result is checked, so a failed question leaves no hook in the other
    // program.
    UnhookWindowsHookEx(hook);
    // Both checks count: sent only says that the window took the message, which it also does when
    // no probe handled it; answered_ says that a reply came.
    if (!sent || !answered_) throw Failure{"the window's thread did not answer the probe"};
    return answer_;
  }

 private:
  static LRESULT CALLBACK replyProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
    // The creation parameter arrives during CreateWindowExW and is stored for later messages. Any
    // message that comes before it finds a null pointer and goes to the default procedure.
    if (message == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Probe*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_COPYDATA && self != nullptr) {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
      // The data belongs to the sender and is valid only while this message is handled, hence the
      // copy. cbData counts bytes, so 10 bytes are 5 characters.
      self->answer_.assign(static_cast<const wchar_t*>(cds->lpData), cds->cbData / sizeof(wchar_t));
      self->answered_ = true;
      return TRUE;
    }
    return DefWindowProcW(hwnd, message, wp, lp);
  }

  HMODULE dll_ = nullptr;
  HOOKPROC hook_ = nullptr;
  HWND reply_ = nullptr;
  bool answered_ = false;
  std::wstring answer_;
};

// One menu line as the probe reports it. The id is what WM_COMMAND carries, so click can choose an
// item without knowing where it is on the screen.
struct Entry {
  int depth = 0;
  UINT id = 0;
  bool separator = false, checked = false, disabled = false, submenu = false;
  std::wstring title;  // as shown: "&&" is "&", a single "&" only marks the shortcut letter
};

// A line end at the very end adds no empty line, but empty lines before it are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::wstring> lines(const std::wstring& text) {
  std::vector<std::wstring> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(L'\n', pos);
    if (end == std::wstring::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Drops an ampersand and copies the next character without looking at it, so the second of a pair
// is not taken for a marker: "R&&D" gives "R&D" and "&Quit" gives "Quit". One at the very end has
// nothing to mark and stays.
std::wstring shownTitle(const std::wstring& raw) {
  std::wstring out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == L'&' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

// Carries out one command at a time. Window handles are not kept from one command to the next but
// looked up again, so a run can go on after the program has made a new window. Apart from the
// options, which each Run replaces, only the probe lasts.
class Driver {
 public:
  // A command succeeds by returning and fails by throwing Failure. The name must have passed
  // Known, since one that matches no branch does nothing and counts as a success. The options are
  // stored first because the helpers read them from opt_.
  void Run(const std::string& command, const std::string& arg, const Options& opt) {
    opt_ = opt;
    if (command == "wait-window") {
      HWND w = waitWindow();
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      say("window " + std::to_string(pid));
    } else if (command == "icon") {
      say(iconPresent() ? "icon present" : "icon absent");
    } else if (command == "wait-icon") {
      if (!waitFor(opt_, [&] { return iconPresent(); })) throw Failure{"the icon did not appear"};
      say("icon present");
    } else if (command == "menu") {
      for (const Entry& e : readMenu()) {
        std::string flags;
        auto add = [&](bool on, const char* word) {
          // The comma goes before every word but the first, so an item with both marks gives
          // "checked,disabled".
          if (on) flags += (flags.empty() ? "" : ",") + std::string(word);
        };
        add(e.separator, "separator");
        add(e.checked, "checked");
        add(e.disabled, "disabled");
        add(e.submenu, "submenu");
        say("item\t" + std::to_string(e.depth) + "\t" + std::to_string(e.id) + "\t" +
            (flags.empty() ? "-" : flags) + "\t" + escape(e.title));
      }
    } else if (command == "close") {
      closeMenu();
    } else if (command == "forged-menu") {
      say(forgedMenuOpens() ? "menu opened" : "menu not opened");
    } else if (command == "click") {
      click(W(arg));
    } else if (command == "command") {
      const UINT id = static_cast<UINT>(std::strtoul(arg.c_str(), nullptr, 10));
      // Posted without reading the menu, so a disabled item is no obstacle. The command does not
      // wait for the window to handle it.
      PostMessageW(window(), WM_COMMAND, MAKEWPARAM(id, 0), 0);
      say("command\t" + std::to_string(id));
    } else if (command == "taskbar-created") {
      HWND w = window();
      // The window and the icon's id are enough to name the icon, so it can be removed from this
      // process. Checking that it is gone makes a later "icon present" prove that the program
      // added it again.
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = w;
      nid.uID = platform::tray_win32::kIconId;
      Shell_NotifyIconW(NIM_DELETE, &nid);
      if (iconPresent()) throw Failure{"the icon could not be removed"};
      // The broadcast is posted, so the icon may not be back when this command ends; wait-icon is
      // the command to follow it with.
      PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
      say("taskbar created");
    } else if (command == "tooltips") {
      // The tooltips are read in the taskbar's thread, so here the probe goes there and not into
      // the program under test.
      HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
      if (tray == nullptr) throw Failure{"there is no notification area (Shell_TrayWnd) on this desktop"};
      for (const std::wstring& text : lines(probe().Ask(tray, tray_probe::kTooltips)))
        say("tooltip\t" + escape(text));
    } else if (command == "screenshot") {
      screenshot(W(arg));
      say("screenshot\t" + arg);
    } else if (command == "boxes") {
      // #32770 is the system's class for dialogs, message boxes among them. No thread is given, so
      // the boxes of every program on the desktop are listed.
      for (HWND box : windowsOf(L"#32770")) {
        HWND text = GetDlgItem(box, 0xFFFF);  // the text of a message box
        say("box\t" + U8(probe().Ask(box, tray_probe::kBoxIcon)) + "\t" + escape(windowText(box)) + "\t" +
            escape(text != nullptr ? windowText(text) : L""));
      }
    } else if (command == "wait-box") {
      if (!waitFor(opt_, [] { return !windowsOf(L"#32770").empty(); }))
        throw Failure{"no message box appeared"};
      say("boxes\t" + std::to_string(windowsOf(L"#32770").size()));
    } else if (command == "close-boxes") {
      // The list is fixed here: a box that opens while these close is neither closed nor counted.
      // With no box open the wait ends at once and the count is 0.
      const std::vector<HWND> boxes = windowsOf(L"#32770");
      for (HWND box : boxes) {
        // Does what a click on OK does; a box without that button is asked to close instead.
        if (HWND ok = GetDlgItem(box, IDOK)) {
          PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
        } else {
          PostMessageW(box, WM_CLOSE, 0, 0);
        }
      }
      if (!waitFor(opt_, [&] {
            for (HWND box : boxes) {
              if (IsWindow(box) && IsWindowVisible(box)) return false;
            }
            return true;
          })) {
        throw Failure{"a message box did not close"};
      }
      say("closed\t" + std::to_string(boxes.size()));
    } else if (command == "end-session") {
      HWND w = window();
      DWORD_PTR agreed = 0;
      // The call returns once the window has answered or the wait is given up, so the end of the
      // session below cannot overtake the question.
      SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &agreed);
      // Sent without waiting: the window may do its last work before it answers.
      SendNotifyMessageW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
      say("session ended");
    } else if (command == "close-window") {
      PostMessageW(window(), WM_CLOSE, 0, 0);
      say("close requested");
    } else if (command == "suspend") {
      PostMessageW(window(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
      say("suspend posted");
    } else if (command == "resume") {
      HWND w = window();
      // Messages posted by one thread to one window keep their order, so the window sees the
      // automatic resume first.
      PostMessageW(w, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
      PostMessageW(w, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
      say("resume posted");
    } else if (command == "power-status") {
      DWORD_PTR result = 0;
      if (!SendMessageTimeoutW(window(), WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0, SMTO_ABORTIFHUNG,
                               static_cast<UINT>(opt_.timeout.count()), &result)) {
        throw Failure{"the window did not take the message"};
      }
      say("power status sent");
    } else if (command == "wait-gone") {
      // Also succeeds at once when the window has never been there, so a test that starts the
      // program should use wait-window before.
      if (!waitFor(opt_, [&] { return FindWindowW(opt_.windowClass.c_str(), nullptr) == nullptr; })) {
        throw Failure{"the tray window is still there"};
      }
      say("gone");
    }
  }

  // Tells main whether the next argument belongs to the command: in `click menu` the second word
  // is a title, not a command.
  static bool TakesArgument(const std::string& command) {
    return command == "click" || command == "command" || command == "screenshot";
  }
  // Asked while the command line is read, so a misspelt last command ends the run with status 2
  // before the first one has done anything.
  static bool Known(const std::string& command) {
    for (const char* c : {"wait-window", "icon", "wait-icon", "menu", "close", "forged-menu", "click", "command", "tooltips",
                          "screenshot", "boxes", "wait-box", "close-boxes", "taskbar-created", "end-session",
                          "close-window", "wait-gone", "suspend", "resume", "power-status"}) {
      if (command == c) return true;
    }
    return false;
  }

 private:
  // Looks once and does not wait, so a command given before the program is up fails at once.
  HWND window() {
    HWND w = FindWindowW(opt_.windowClass.c_str(), nullptr);
    if (w == nullptr) throw Failure{"no window of class " + U8(opt_.windowClass) + " on this desktop"};
    return w;
  }

  HWND waitWindow() {
    HWND w = nullptr;
    // The assignment inside the condition keeps the handle from the check that succeeded.
    if (!waitFor(opt_, [&] { return (w = FindWindowW(opt_.windowClass.c_str(), nullptr)) != nullptr; })) {
      throw Failure{"no window of class " + U8(opt_.windowClass) + " appeared"};
    }
    return w;
  }

  // Modifying nothing succeeds exactly when the notification area holds the icon.
  bool iconPresent() {
    HWND w = FindWindowW(opt_.windowClass.c_str(), nullptr);
    // A missing window means an absent icon and not a failure, so wait-icon can start before the
    // program has made its window.
    if (w == nullptr) return false;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = platform::tray_win32::kIconId;
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
  }

  // Built at the first question, so commands that ask none work without the DLL. By then main has
  // changed desktops, which a thread can no longer do once it owns a window such as the probe's.
  Probe& probe() {
    if (!probe_) probe_.emplace();
    return *probe_;
  }

  POINT anchor() const {
    if (opt_.at) return *opt_.at;
    // Ten pixels in from the corner: (1014, 758) on a screen of 1024 by 768.
    return {GetSystemMetrics(SM_CXSCREEN) - 10, GetSystemMetrics(SM_CYSCREEN) - 10};
  }

  // #32768 is the system's class for popup menus, with one window for each open level. The thread
  // filter leaves out the menus of other programs.
  std::vector<HWND> openPopups(HWND w) { return windowsOf(L"#32768", GetWindowThreadProcessId(w, nullptr)); }

  // A menu that is already open is used as it is, so click after menu does not open a second one.
  HWND openMenu() {
    HWND w = window();
    std::vector<HWND> popups = openPopups(w);
    if (!popups.empty()) return popups.front();
    // A user's click or key on the icon puts the taskbar in front first; the tray takes the
    // callback only then.
    if (HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr)) SetForegroundWindow(taskbar);
    const POINT at = anchor();
    // Laid out as the shell does for version 4 icons: the position in wParam, the event in the low
    // word of lParam and the icon's id in the high word.
    PostMessageW(w, platform::tray_win32::kCallbackMessage, MAKEWPARAM(at.x, at.y),
                 MAKELPARAM(opt_.event, platform::tray_win32::kIconId));
    if (!waitFor(opt_, [&] { return !(popups = openPopups(w)).empty(); }))
      throw Failure{"the menu did not open"};
    return popups.front();
  }

  // The callback posted while a window of this program's is in front, as any program could post
  // it; whether a menu opens within two seconds. One that opens is closed again.
  bool forgedMenuOpens() {
    // No menu may be open beforehand, since the wait below only looks for an open popup and would
    // count it.
    HWND w = window();
    HWND own = CreateWindowExW(0, L"STATIC", L"elsewhere", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (own == nullptr) throw Failure{"no window of its own"};
    SetForegroundWindow(own);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    // If another window were in front, the outcome would say nothing about a forged callback, so
    // this is a failure and not a result.
    if (GetForegroundWindow() != own) {
      DestroyWindow(own);
      throw Failure{"its window did not come to the front"};
    }
    const POINT at = anchor();
    PostMessageW(w, platform::tray_win32::kCallbackMessage, MAKEWPARAM(at.x, at.y),
                 MAKELPARAM(opt_.event, platform::tray_win32::kIconId));
    // A menu that stays shut uses up the whole wait, so it is shorter than the default of ten
    // seconds.
    Options brief = opt_;
    brief.timeout = std::chrono::milliseconds(2000);
    std::vector<HWND> popups;
    const bool opened = waitFor(brief, [&] { return !(popups = openPopups(w)).empty(); });
    DestroyWindow(own);
    if (opened) closeMenu();
    return opened;
  }

  // Returns at once when no menu is open. Otherwise it repeats rounds of Escape until no popup is
  // left or the command's own timeout has passed.
  void closeMenu() {
    HWND w = window();
    const auto end = std::chrono::steady_clock::now() + opt_.timeout;
    Options step = opt_;
    step.timeout = std::chrono::milliseconds(500);
    while (true) {
      const std::vector<HWND> popups = openPopups(w);
      if (popups.empty()) return;
      if (std::chrono::steady_clock::now() >= end) throw Failure{"the menu did not close"};
      // Escape closes one level of the menu; each open level gets one, then they may take effect.
      for (HWND p : popups) PostMessageW(p, WM_KEYDOWN, VK_ESCAPE, 0);
      // The result is not needed: fewer popups or half a second gone, the loop looks again and
      // sends Escape to whatever is still open.
      waitFor(step, [&] { return openPopups(w).size() < popups.size(); });
    }
  }

  // Opens the menu if need be and leaves it open; click closes it itself.
  std::vector<Entry> readMenu() {
    std::vector<Entry> entries;
    for (const std::wstring& line : lines(probe().Ask(openMenu(), tray_probe::kMenu))) {
      Entry e;
      // A line is depth, id, flags and title. The title runs from the third tab to the end, so
      // tabs inside it survive: after "0", "7" and "cd", a rest of "A\tB" is one title.
      size_t a = line.find(L'\t'), b = line.find(L'\t', a + 1), c = line.find(L'\t', b + 1);
      if (c == std::wstring::npos) continue;
      e.depth = std::stoi(line.substr(0, a));
      e.id = static_cast<UINT>(std::stoul(line.substr(a + 1, b - a - 1)));
      const std::wstring flags = line.substr(b + 1, c - b - 1);
      // Each flag is one letter, looked for on its own, so their order does not matter: "cd" is
      // checked and disabled.
      e.separator = flags.find(L's') != std::wstring::npos;
      e.checked = flags.find(L'c') != std::wstring::npos;
      e.disabled = flags.find(L'd') != std::wstring::npos;
      e.submenu = flags.find(L'm') != std::wstring::npos;
      e.title = shownTitle(line.substr(c + 1));
      entries.push_back(std::move(e));
    }
    return entries;
  }

  // Chooses the item through the window's own WM_COMMAND, as the menu does, once the menu is
  // closed; picking it in the open menu would need its place on the screen.
  void click(const std::wstring& title) {
    const std::vector<Entry> entries = readMenu();
    const Entry* found = nullptr;
    for (const Entry& e : entries) {
      // Titles are compared as shown, without shortcut marks, and the first match in menu order
      // wins. Leaving out separators keeps an empty TITLE from choosing one.
      if (!e.separator && e.title == title) {
        found = &e;
        break;
      }
    }
    // Closed before the checks, so a click that fails leaves no menu open. found points into
    // entries, which is a copy and outlives the menu.
    closeMenu();
    if (found == nullptr) {
      std::string titles;
      for (const Entry& e : entries) {
        if (!e.separator) titles += (titles.empty() ? "" : ", ") + escape(e.title);
      }
      throw Failure{"the menu has no item " + escape(title) + " (it has: " + titles + ")"};
    }
    // The open menu would refuse these two kinds of item, but a posted WM_COMMAND would not, so
    // the refusal is made here.
    if (found->disabled) throw Failure{"the item " + escape(title) + " is disabled"};
    if (found->submenu) throw Failure{"the item " + escape(title) + " only opens a submenu"};
    PostMessageW(window(), WM_COMMAND, MAKEWPARAM(found->id, 0), 0);
    say("clicked\t" + std::to_string(found->id) + "\t" + escape(title));
  }

  void screenshot(const std::wstring& path) {
    // The virtual screen spans all monitors; its origin is negative when one stands to the left of
    // or above the main one.
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    // CAPTUREBLT brings layered windows into the picture as well.
    const bool copied = bmp != nullptr && BitBlt(mem, 0, 0, w, h, screen, x, y, SRCCOPY | CAPTUREBLT);
    // GDI may still hold the copy in its batch; it has to be done before the bits are read
    // directly.
    GdiFlush();
    std::string error;
    if (!copied)
      error = "cannot copy the screen";
    else
      error = writePng(path, static_cast<const BYTE*>(bits), w, h);
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first. The failure is thrown only after everything is released.
    SelectObject(mem, old);
    if (bmp != nullptr) DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    if (!error.empty()) throw Failure{error};
  }

  // Returns the error text, empty on success, instead of throwing, so that screenshot can release
  // its GDI objects first.
  static std::string writePng(const std::wstring& path, const BYTE* bgrx, int w, int h) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    // In this format the fourth byte of a pixel is unused, so whatever the screen copy left there
    // does not turn into transparency.
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
    HRESULT hr =
        CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory));
    // Each step runs only if those before it succeeded, so hr keeps the first error and no pointer
    // is used before it is set.
    if (SUCCEEDED(hr)) hr = factory->CreateStream(&stream);
    if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE);
    if (SUCCEEDED(hr)) hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
    if (SUCCEEDED(hr)) hr = encoder->Initialize(stream, WICBitmapEncoderNoCache);
    if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(&frame, nullptr);
    if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
    if (SUCCEEDED(hr)) hr = frame->SetSize(w, h);
    if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
    // SetPixelFormat may put in another format that the encoder prefers. The rows would then be
    // misread, so that counts as a failure.
    if (SUCCEEDED(hr) && format != GUID_WICPixelFormat32bppBGR) hr = E_FAIL;
    // Four bytes a pixel leave no padding between rows: 1024 by 768 gives a stride of 4096 and
    // 3145728 bytes in all.
    if (SUCCEEDED(hr)) hr = frame->WritePixels(h, w * 4, w * h * 4, const_cast<BYTE*>(bgrx));
    // The frame has to be committed before the encoder that holds it.
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    // Released in the reverse order of their making and before COM is shut down; those a failure
    // left unmade are null and skipped.
    for (IUnknown* p : std::initializer_list<IUnknown*>{frame, encoder, stream, factory}) {
      if (p != nullptr) p->Release();
    }
    CoUninitialize();
    if (FAILED(hr)) {
      char code[16];
      std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(hr));
      return "cannot write " + U8(path) + " as PNG (" + code + ")";
    }
    return "";
  }

  Options opt_;
  std::optional<Probe> probe_;
};

}  // namespace

// Reads the whole command line into steps before running any, so bad usage (status 2) is reported
// before a command has acted. Then the steps run in order until one fails (status 1).
int main() {
  platform::SetBinaryStdio();
  const std::vector<std::string> args = platform::CommandLineArgs(0, nullptr);
  auto usage = [](const std::string& why) {
    std::fprintf(stderr, "tray_driver: %s\n%s", why.c_str(), kUsage);
    return 2;
  };
  struct Step {
    std::string command, arg;
    Options opt;
  };
  std::vector<Step> steps;
  Options opt;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a.starts_with("--")) {
      // The next argument is the value whatever it looks like, so a negative position such as
      // `--at -5,20` is accepted.
      if (i + 1 >= args.size()) return usage(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--desktop") {
        if (!steps.empty()) return usage("--desktop comes before every command");
        // Windows are found, and made, on the calling thread's desktop; this thread has none yet,
        // so it may still move.
        HDESK desk = OpenDesktopW(W(v).c_str(), 0, FALSE, GENERIC_ALL);
        if (desk == nullptr || !SetThreadDesktop(desk)) {
          std::fprintf(stderr, "tray_driver: cannot use the desktop %s (error %lu)\n", v.c_str(),
                       GetLastError());
          return 1;
        }
      } else if (a == "--class") {
        opt.windowClass = W(v);
      } else if (a == "--timeout") {
        opt.timeout = std::chrono::milliseconds(std::atoi(v.c_str()));
      } else if (a == "--event") {
        if (v == "context")
          opt.event = WM_CONTEXTMENU;
        else if (v == "select")
          opt.event = NIN_SELECT;
        else if (v == "key")
          opt.event = NIN_KEYSELECT;
        else
          return usage("--event takes context, select or key");
      } else if (a == "--at") {
        POINT p{};
        // Both numbers are required; "100" alone converts one and is refused.
        if (std::sscanf(v.c_str(), "%ld,%ld", &p.x, &p.y) != 2) return usage("--at takes X,Y");
        opt.at = p;
      } else {
        return usage("unknown option " + a);
      }
      continue;
    }
    if (!Driver::Known(a)) return usage("unknown command " + a);
    std::string arg;
    if (Driver::TakesArgument(a)) {
      if (i + 1 >= args.size()) return usage(a + " needs an argument");
      arg = args[++i];
    }
    steps.push_back({a, arg, opt});
  }
  if (steps.empty()) return usage("no command");

  // One Driver serves all steps, so a probe made for one command is used again by the next.
  Driver driver;
  for (const Step& step : steps) {
    try {
      driver.Run(step.command, step.arg, step.opt);
    } catch (const Failure& f) {
      // Goes to standard error, so standard output holds nothing but the commands' own lines.
      std::fprintf(stderr, "tray_driver: %s: %s\n", step.command.c_str(), f.message.c_str());
      return 1;
    }
  }
  return 0;
}
