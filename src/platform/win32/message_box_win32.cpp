#include <windows.h>

#include "platform/message_box.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace {

// How often a box shown with a cancel looks at it.
constexpr UINT kCancelCheckMs = 100;

// The cancel of the box this thread shows; the box's own loop runs the timer that reads it.
thread_local const base::StopSignal* shownCancel = nullptr;

BOOL CALLBACK closeBox(HWND hwnd, LPARAM) {
  wchar_t cls[16] = {};
  GetClassNameW(hwnd, cls, 16);
  if (lstrcmpW(cls, L"#32770") == 0) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  return TRUE;
}

void CALLBACK checkCancel(HWND, UINT, UINT_PTR, DWORD) {
  if (shownCancel != nullptr && shownCancel->Closed()) EnumThreadWindows(GetCurrentThreadId(), closeBox, 0);
}

}  // namespace

void ShowMessageBox(const std::string& title, const std::string& text, bool error,
                    const base::StopSignal* cancel) {
  if (cancel != nullptr && cancel->Closed()) return;
  // A text holding a NUL character cannot be passed whole; it is passed as no text at all.
  const bool titleOK = title.find('\0') == std::string::npos;
  const bool textOK = text.find('\0') == std::string::npos;
  const std::wstring wtitle = W(title), wtext = W(text);
  const UINT style = MB_OK | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION);
  // A thread timer: the box's modal loop, on this thread, calls it while the box is open.
  UINT_PTR timer = 0;
  if (cancel != nullptr) {
    shownCancel = cancel;
    timer = SetTimer(nullptr, 0, kCancelCheckMs, checkCancel);
  }
  MessageBoxW(nullptr, textOK ? wtext.c_str() : nullptr, titleOK ? wtitle.c_str() : nullptr, style);
  if (timer != 0) KillTimer(nullptr, timer);
  shownCancel = nullptr;
}

}  // namespace platform
