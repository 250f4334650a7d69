// The conversation between the tray driver and its probe library, which the driver hooks into the
// thread of a window it wants to read: menus, tooltip controls and message-box icons are handles
// that only their own process can read (under Wine the menu functions refuse every other process).
#pragma once

#include <windows.h>

namespace tray_probe {

// The driver sends this registered message to a window of the hooked thread; wParam is one of the
// requests below, lParam the driver's window that gets the answer as WM_COPYDATA (dwData = the
// request, the data = UTF-16 text without a terminator).
inline constexpr wchar_t kMessageName[] = L"HalvarnTrayProbe";
inline constexpr char kHookName[] = "TrayProbeHook";

enum Request : WPARAM {
  // The window is an open popup menu (class #32768). One line per entry, submenus after their
  // item: depth TAB command id TAB flags TAB title, flags being letters among s (separator),
  // c (checked), d (disabled), m (has a submenu), or "-"; the title as the menu holds it.
  kMenu = 1,
  // The window owns tooltip controls (the notification area's). One line per tool that covers
  // part of the window (an icon that is shown): its text.
  kTooltips = 2,
  // The window is a message box (class #32770). One word: error, warning, information, question
  // or none, the standard icon it shows.
  kBoxIcon = 3,
};

}  // namespace tray_probe
