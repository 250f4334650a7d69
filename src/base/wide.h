// Conversions between UTF-8 (used everywhere inside) and UTF-16 (Windows API boundary).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Invalid UTF-8 becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

}  // namespace base
