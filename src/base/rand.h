// Cryptographically secure random bytes and the text forms built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// Fills buf from the operating system's secure random source; aborts when it is unavailable,
// since every caller needs unguessable values and has no safe fallback.
void RandomBytes(uint8_t* buf, size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string RandHex(size_t n);

}  // namespace base
