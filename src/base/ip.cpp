/*
 * Checks address texts in a single left-to-right pass, without converting them or asking the
 * system's network code. The IPv6 check counts 16-bit groups, notes whether "::" was seen, and
 * hands a dotted tail to the IPv4 check.
 */
#include "base/ip.h"

namespace base {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    // Stopping after three digits keeps value small; in "1234" the leftover '4' then fails the
    // test for a dot or the end.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    // Leading zeros are refused: "010" could be read as octal by other software.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    ++parts;
    if (parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

bool IsIPv6(std::string_view s) {
  int groups = 0;
  bool ellipsis = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = true;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && hexValue(s[i]) >= 0 && i - start < 5) ++i;
    const size_t digits = i - start;
    if (digits == 0) return false;
    // An IPv4 tail takes the place of the last two groups.
    if (i < s.size() && s[i] == '.') {
      if (groups > 6 || (!ellipsis && groups != 6)) return false;
      if (!IsIPv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (digits > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
    if (groups > 8) return false;
  }
  // "::" must stand for at least one group: "1::8" has 2 groups and passes, while eight written
  // groups plus "::" fail.
  return ellipsis ? groups < 8 : groups == 8;
}

}  // namespace base
