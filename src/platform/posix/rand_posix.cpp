/*
 * Fills a buffer from the kernel's random source, continuing after short reads.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/rand.h"

namespace base {

void RandomBytes(uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // With no error return, aborting keeps callers from using unfilled bytes.
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
}

}  // namespace base
