/*
 * Draws random bytes into a buffer and spells them as hexadecimal.
 */
#include <vector>

#include "base/rand.h"
#include "base/strings.h"

namespace base {

std::string RandHex(size_t n) {
  std::vector<uint8_t> buf(n);
  RandomBytes(buf.data(), n);
  return HexLower(buf.data(), n);
}

}  // namespace base
