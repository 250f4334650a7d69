/*
 * Measures how long ago a file was last written, from the system clock and the file's write time.
 */
#include <windows.h>

#include "base/file_age.h"
#include "platform/win32/wstr.h"

namespace base {

namespace {

int64_t ticks(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

// Nullopt when the attributes cannot be read; negative when the write time lies ahead of the
// clock.
std::optional<std::chrono::seconds> FileAge(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(platform::W(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100-nanosecond steps.
  return std::chrono::seconds((ticks(now) - ticks(data.ftLastWriteTime)) / 10000000);
}

}  // namespace base
