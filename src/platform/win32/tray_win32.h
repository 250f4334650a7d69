// The Windows tray kit's fixed names and numbers, for programs that drive it from outside, and the
// pieces of it that tests reach directly.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/wake_filter.h"

namespace platform::tray_win32 {

// Class of the kit's hidden top-level window (FindWindowW finds it on the kit's desktop). Being
// top-level, it also hears WM_POWERBROADCAST, which the kit passes on through TrayKit::Power().
inline constexpr wchar_t kWindowClass[] = L"HalvarnTrayWindow";
// The icon's id (uID) and the message its events arrive with. The icon speaks NOTIFYICON_VERSION_4:
// the low word of lParam is the event (WM_CONTEXTMENU, NIN_SELECT, NIN_KEYSELECT), the high word
// the icon's id, and wParam the point to open the menu at (x in the low word, y in the high word).
inline constexpr UINT kIconId = 1;
inline constexpr UINT kCallbackMessage = WM_APP + 1;
// Whether a callback message may be the notification area's. The window takes the message from
// every integrity level (Explorer's is lower than the elevated client's), and a posted message
// names no sender; but a user's click or key on the icon puts the shell's taskbar in front, so
// the callback counts only while the foreground window is the shell's (the process of
// foregroundPid is that of the taskbar, shellPid) or the client's own. Where no taskbar runs
// (shellPid 0), or no window is in front at all (foregroundPid 0: a moment between two, or a
// menu that has just closed), there is nothing to go by, and the callback counts. What this
// keeps out is a program's callback while the user works in another program.
bool CallbackFromShell(DWORD foregroundPid, DWORD shellPid, DWORD ownPid);
// Command id of a menu item: the first item added (AddItem and AddSubItem count, separators do
// not) has kFirstCommandId, each later one the next number. WM_COMMAND with an item's id clicks it
// as choosing it in the menu does; disabled items and items holding a submenu take no clicks.
inline constexpr UINT kFirstCommandId = 1000;
// szTip holds 128 wide characters including the terminating NUL.
inline constexpr size_t kTipUnits = 127;

// The first maxUnits UTF-16 units of text, one fewer when the last would be the first half of a
// surrogate pair; text ends at its first NUL.
std::wstring CutUtf16(std::wstring_view text, size_t maxUnits);
// The tooltip the notification area gets for a UTF-8 text.
std::wstring TipText(std::string_view utf8);

// The image of an ICO file that suits size×size pixels (PNG-compressed images included); nullptr
// when the bytes hold no usable image. The caller destroys the icon.
HICON IconFromIco(std::string_view ico, int size);

// The DPI of the notification area (the taskbar's window; the system's when there is none) and
// the size of a small icon there. The icon is made at that size whenever it is added or added
// again after "TaskbarCreated", which Explorer also sends when the display's scale changes.
UINT NotificationAreaDpi();
int IconSizeForDpi(UINT dpi);

// What a WM_POWERBROADCAST tells of sleep and the display; nothing for its other kinds.
std::optional<PowerSignal> PowerSignalOf(WPARAM wp, LPARAM lp);

// The window's registrations for suspend and resume (modern standby included) and for the
// console display's state, which both arrive as WM_POWERBROADCAST; a failed one is nullptr.
struct PowerNotifications {
  HPOWERNOTIFY suspendResume = nullptr;
  HPOWERNOTIFY display = nullptr;
};
PowerNotifications RegisterPowerNotifications(HWND hwnd);
void UnregisterPowerNotifications(const PowerNotifications& notes);

}  // namespace platform::tray_win32
