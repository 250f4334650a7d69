/*
 * Backdates a file by taking an age off the current system time and setting the result as both
 * last access and last write time; the creation time stays as it was.
 */
#include <windows.h>

#include "platform/win32/wstr.h"
#include "support/file_time.h"

namespace testing_support {

bool SetFileAge(const std::string& path, std::chrono::seconds age) {
  // Sharing read, write and delete lets the open succeed while others hold the file open that way.
  HANDLE h = CreateFileW(platform::W(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100-nanosecond steps.
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
      static_cast<int64_t>(age.count()) * 10000000;
  FILETIME when;
  // An age of 60 seconds takes off 600,000,000 ticks; the 64-bit result is then split into its low
  // and high 32 bits.
  when.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  when.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  const bool ok = SetFileTime(h, nullptr, &when, &when) != 0;
  CloseHandle(h);
  return ok;
}

}  // namespace testing_support
