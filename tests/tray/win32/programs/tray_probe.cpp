// The tray driver's probe: loaded by a window hook into the process that owns the window to read,
// it answers the driver's requests from inside that process (see tray_probe.h).
#include "tray_probe.h"

#include <commctrl.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

using namespace tray_probe;

UINT probeMessage() {
  // Windows gives the same number for the same string to every process in the session, so the
  // driver and the hook agree on it without passing it along.
  static const UINT message = RegisterWindowMessageW(kMessageName);
  return message;
}

// Tabs and line ends inside a title would break the line format.
void appendClean(std::wstring& out, const std::wstring& text) {
  for (wchar_t c : text) out += (c == L'\t' || c == L'\n' || c == L'\r') ? L' ' : c;
}

// Appends one line per entry, such as depth 0, id 5, flags "cd" and the title, separated by tabs.
// A submenu's entries follow its item directly, one level deeper. If the count fails it is -1 and
// nothing is added.
void describeMenu(HMENU menu, int depth, std::wstring& out) {
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_STRING | MIIM_STATE | MIIM_SUBMENU | MIIM_ID | MIIM_FTYPE;
    // Asked by position, as separators and submenu items need not have distinct ids. This first
    // call has no buffer and yields the title's length without its null; the second needs room for
    // it. For "Quit" cch comes back as 4 and goes in as 5.
    if (!GetMenuItemInfoW(menu, i, TRUE, &mii)) continue;
    std::wstring title;
    if (mii.cch > 0) {
      std::vector<wchar_t> buf(mii.cch + 1, L'\0');
      mii.dwTypeData = buf.data();
      mii.cch += 1;
      GetMenuItemInfoW(menu, i, TRUE, &mii);
      title = buf.data();
    }
    // A separator's state means nothing (Wine reports them disabled).
    std::wstring flags;
    if (mii.fType & MFT_SEPARATOR) {
      flags = L"s";
    } else {
      if (mii.fState & MFS_CHECKED) flags += L'c';
      if (mii.fState & MFS_DISABLED) flags += L'd';
      if (mii.hSubMenu != nullptr) flags += L'm';
    }
    out += std::to_wstring(depth) + L"\t" + std::to_wstring(mii.wID) + L"\t" +
           (flags.empty() ? L"-" : flags) + L"\t";
    appendClean(out, title);
    out += L"\n";
    if (mii.hSubMenu != nullptr) describeMenu(mii.hSubMenu, depth + 1, out);
  }
}

struct TooltipSearch {
  HWND owner;
  std::wstring out;
};

// Returns TRUE for windows it passes over as well, so that the enumeration reaches every tooltip
// window of the thread.
BOOL CALLBACK collectTooltips(HWND hwnd, LPARAM lp) {
  auto* search = reinterpret_cast<TooltipSearch*>(lp);
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  if (lstrcmpiW(cls, TOOLTIPS_CLASSW) != 0 || GetWindow(hwnd, GW_OWNER) != search->owner) return TRUE;
  // The tooltip messages below carry pointers that Windows does not translate between processes,
  // which is why this has to run inside the owner's process.
  const int tools = static_cast<int>(SendMessageW(hwnd, TTM_GETTOOLCOUNT, 0, 0));
  for (int i = 0; i < tools; ++i) {
    TTTOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    if (!SendMessageW(hwnd, TTM_ENUMTOOLSW, i, reinterpret_cast<LPARAM>(&ti))) continue;
    // A tool without an area belongs to no shown icon (Wine keeps the tooltips of removed ones).
    if (IsRectEmpty(&ti.rect)) continue;
    std::vector<wchar_t> text(1024, L'\0');
    ti.lpszText = text.data();
    // ti still names the tool that the enumeration filled in; the count limits the text to the
    // buffer, including its null.
    SendMessageW(hwnd, TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&ti));
    appendClean(search->out, text.data());
    search->out += L"\n";
  }
  return TRUE;
}

// Compares handles, not pictures, so an icon other than these four gives "none", as does a box
// without an icon.
std::wstring boxIcon(HWND box) {
  struct Known {
    LPCWSTR id;
    const wchar_t* name;
  };
  const Known known[] = {{IDI_HAND, L"error"},
                         {IDI_EXCLAMATION, L"warning"},
                         {IDI_ASTERISK, L"information"},
                         {IDI_QUESTION, L"question"}};
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) continue;
    const auto shown = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
    if (shown == nullptr) continue;
    // The standard icons are shared, so the box shows the very handle LoadIcon gives.
    for (const Known& k : known) {
      if (LoadIconW(nullptr, k.id) == shown) return k.name;
    }
  }
  return L"none";
}

// Runs on the hooked thread while the driver waits in its send. An empty result is still sent, as
// the driver takes silence for a failure; an unknown request gets no reply and so fails there.
void answer(HWND window, WPARAM request, HWND driver) {
  std::wstring out;
  switch (request) {
    case kMenu:
      if (auto menu = reinterpret_cast<HMENU>(SendMessageW(window, MN_GETHMENU, 0, 0)))
        describeMenu(menu, 0, out);
      break;
    case kTooltips: {
      TooltipSearch search{window, {}};
      // The hook runs on the thread that owns the window asked about, so the current thread is the
      // one whose tooltips are wanted.
      EnumThreadWindows(GetCurrentThreadId(), collectTooltips, reinterpret_cast<LPARAM>(&search));
      out = std::move(search.out);
      break;
    }
    case kBoxIcon:
      out = boxIcon(window);
      break;
    default:
      return;
  }
  COPYDATASTRUCT cds{};
  cds.dwData = request;
  cds.cbData = static_cast<DWORD>(out.size() * sizeof(wchar_t));
  cds.lpData = out.data();
  // WM_COPYDATA carries the buffer across the process boundary. It must be sent, not posted, so
  // that out outlives its use.
  SendMessageW(driver, WM_COPYDATA, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(&cds));
}

}  // namespace

// Called for each message sent to the hooked thread, before the window's own procedure.
// Everything, the probe's message included, is passed on, so other hooks keep working.
extern "C" __declspec(dllexport) LRESULT CALLBACK TrayProbeHook(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION) {
    const auto* msg = reinterpret_cast<const CWPSTRUCT*>(lp);
    if (msg->message == probeMessage()) answer(msg->hwnd, msg->wParam, reinterpret_cast<HWND>(msg->lParam));
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}
