// Recognition of textual IP addresses (dotted IPv4, IPv6 with "::" and an embedded IPv4 tail).
#pragma once

#include <string_view>

namespace base {

bool IsIPv4(std::string_view s);
bool IsIPv6(std::string_view s);
inline bool IsIP(std::string_view s) { return IsIPv4(s) || IsIPv6(s); }

}  // namespace base
