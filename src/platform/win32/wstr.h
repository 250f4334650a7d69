// UTF-8 to wide-string conversion at the Windows API boundary.
#pragma once

#include <string>
#include <string_view>

#include "base/wide.h"

namespace platform {

inline std::wstring W(std::string_view s) {
  const std::u16string u = base::Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string U8(std::wstring_view s) {
  return base::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

}  // namespace platform
