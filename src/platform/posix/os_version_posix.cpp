/*
 * Joins uname's system name and release with a space, or gives "unknown".
 */
#include <sys/utsname.h>

#include "platform/os_version.h"

namespace platform {

std::string OSVersionText() {
  utsname u = {};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release;
}

}  // namespace platform
