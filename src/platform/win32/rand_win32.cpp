/*
 * Fills a buffer from the system's random generator; a failure aborts the process instead of
 * returning.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "base/rand.h"

namespace base {

void RandomBytes(uint8_t* buf, size_t n) {
  if (n == 0) return;
  if (BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    std::abort();
  }
}

}  // namespace base
