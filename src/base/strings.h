// Small text helpers shared by every module: trimming, case, replacing, quoting, UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
bool IsUnicodeSpace(char32_t c);
// True when every character of s is Unicode white space (also for the empty text).
bool IsBlank(std::string_view s);

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string> Split(std::string_view s, char sep);

// Quotes a text the way "%q" formats do: double quotes, backslash escapes for quotes,
// backslashes, control characters and invalid bytes; printable characters stay.
std::string Quote(std::string_view s);

// UTF-8 helpers. DecodeRune reads one character at i; an invalid sequence gives size 1 and
// valid=false.
struct Rune {
  char32_t value;
  int size;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t i);
bool IsValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t c);
// Replaces every invalid byte sequence by U+FFFD.
std::string ToValidUTF8(std::string_view s);

std::string HexLower(const uint8_t* data, size_t n);

// Parses a decimal integer that fits a signed 64-bit value (an optional sign, then digits).
bool ParseInt64(std::string_view s, int64_t& out);

}  // namespace base
