/*
 * Counts this process's threads by listing /proc/self/task, which holds one folder per thread
 * beside the dot entries.
 */
#include <dirent.h>

#include "support/thread_count.h"

namespace testing_support {

int ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace testing_support
