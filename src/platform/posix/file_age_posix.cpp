/*
 * Measures a file's age from its last modification.
 */
#include <sys/stat.h>

#include "base/file_age.h"

namespace base {

std::optional<std::chrono::seconds> FileAge(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
  // Wall-clock time: a modification time in the future can give a negative age.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - written);
}

}  // namespace base
