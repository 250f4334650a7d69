/*
 * Turns a time point into fixed-width text in the local time zone, at whole-second precision.
 */
#include <ctime>

#include "base/local_time.h"

namespace base {

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm = {};
  localtime_s(&tm, &secs);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace base
