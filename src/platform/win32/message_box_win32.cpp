#include <windows.h>

#include "platform/message_box.h"
#include "platform/win32/wstr.h"

namespace platform {

void ShowMessageBox(const std::string& title, const std::string& text, bool error) {
  // A text holding a NUL character cannot be passed whole; it is passed as no text at all.
  const bool titleOK = title.find('\0') == std::string::npos;
  const bool textOK = text.find('\0') == std::string::npos;
  const std::wstring wtitle = W(title), wtext = W(text);
  const UINT style = MB_OK | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION);
  MessageBoxW(nullptr, textOK ? wtext.c_str() : nullptr, titleOK ? wtitle.c_str() : nullptr, style);
}

}  // namespace platform
