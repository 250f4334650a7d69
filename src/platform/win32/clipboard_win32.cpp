#include <windows.h>

#include "base/retry.h"
#include "platform/clipboard.h"
#include "platform/win32/proc.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace {

// Bound once from the system folder only, so no library of the same name elsewhere is picked up.
struct ClipboardProcs {
  decltype(&::OpenClipboard) open = nullptr;
  decltype(&::CloseClipboard) close = nullptr;
  decltype(&::GetClipboardData) get = nullptr;
  decltype(&::GlobalLock) lock = nullptr;
  decltype(&::GlobalUnlock) unlock = nullptr;
  decltype(&::GlobalSize) size = nullptr;

  ClipboardProcs() {
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE kernel32 = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 != nullptr) {
      open = Proc<decltype(open)>(user32, "OpenClipboard");
      close = Proc<decltype(close)>(user32, "CloseClipboard");
      get = Proc<decltype(get)>(user32, "GetClipboardData");
    }
    if (kernel32 != nullptr) {
      lock = Proc<decltype(lock)>(kernel32, "GlobalLock");
      unlock = Proc<decltype(unlock)>(kernel32, "GlobalUnlock");
      size = Proc<decltype(size)>(kernel32, "GlobalSize");
    }
  }
  bool ok() const { return open && close && get && lock && unlock && size; }
};

const ClipboardProcs procs;

// Only one program at a time has the clipboard open, and a clipboard manager or the program that
// just copied may hold it for a moment: the open is tried again for about a fifth of a second.
constexpr base::BriefRetry kOpenRetry{.attempts = 10, .pause = std::chrono::milliseconds(20)};

base::Error sysError(const char* op) {
  return base::Error(base::ErrorKind::IO, std::string(op) + ": error " + std::to_string(GetLastError()));
}

}  // namespace

base::Result<std::string> ClipboardText() {
  if (!procs.ok()) return base::Fail(base::ErrorKind::NotSupported, "clipboard functions not found");
  DWORD openError = 0;
  const bool opened = base::RetryBriefly(
      [&] {
        if (procs.open(nullptr)) return true;
        openError = GetLastError();
        return false;
      },
      kOpenRetry);
  if (!opened) {
    SetLastError(openError);
    return std::unexpected(sysError("OpenClipboard"));
  }
  HANDLE h = procs.get(CF_UNICODETEXT);
  if (h == nullptr) {
    const base::Error e = sysError("GetClipboardData");
    procs.close();
    return std::unexpected(e);
  }
  const auto* text = static_cast<const wchar_t*>(procs.lock(h));
  if (text == nullptr) {
    const base::Error e = sysError("GlobalLock");
    procs.close();
    return std::unexpected(e);
  }
  // Another program put the data there; its terminating null is not to be trusted, so the text
  // ends at the first null within the block's size, or at its end.
  std::wstring_view block(text, procs.size(h) / sizeof(wchar_t));
  std::string out = U8(block.substr(0, block.find(L'\0')));
  procs.unlock(h);
  procs.close();
  return out;
}

}  // namespace platform
