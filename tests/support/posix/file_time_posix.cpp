/*
 * Backdates a file by setting both its access and modification time to now minus age, in whole
 * seconds; false when utimensat fails.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "support/file_time.h"

namespace testing_support {

bool SetFileAge(const std::string& path, std::chrono::seconds age) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(age.count());
  const timespec times[2] = {{when, 0}, {when, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace testing_support
