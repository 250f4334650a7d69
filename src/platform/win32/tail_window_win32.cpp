#include <windows.h>

#include "platform/win32/wstr.h"
#include "report/tail_window.h"

namespace report {

std::optional<std::string> ReadFileWindow(const std::string& path, size_t maxBytes) {
  // Full sharing: the core keeps writing its log through its own handle while this one reads.
  HANDLE h = CreateFileW(platform::W(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  // The log lies in the user's folder and is read elevated: only the plain file itself is read,
  // never what a link in its place points to, nor another name of some other file.
  BY_HANDLE_FILE_INFORMATION info;
  LARGE_INTEGER size;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      info.nNumberOfLinks != 1 || !GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return std::nullopt;
  }
  const auto total = static_cast<unsigned long long>(size.QuadPart);
  const size_t len = total < maxBytes ? static_cast<size_t>(total) : maxBytes;
  std::string buf(len, '\0');
  size_t got = 0;
  while (got < len) {
    OVERLAPPED at = {};
    const unsigned long long offset = total - len + got;
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::ReadFile(h, buf.data() + got, static_cast<DWORD>(len - got), &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      CloseHandle(h);
      return std::nullopt;
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  buf.resize(got);
  return buf;
}

}  // namespace report
