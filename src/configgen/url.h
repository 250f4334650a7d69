// A URL reader with generic URI syntax for import links: scheme, user information, host, port,
// path, query and fragment, with percent-decoding rules per component.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace configgen {

struct URL {
  std::string Scheme;    // lower case
  std::string Opaque;    // set when the scheme is not followed by a path starting with "/"
  bool HasUser = false;
  std::string Username;  // percent-decoded
  std::string Host;      // decoded host with the port, brackets kept ("[::1]:443")
  std::string Path;
  std::string RawQuery;
  std::string Fragment;  // percent-decoded once

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The digits after the host's last colon; empty when there is no port.
  std::string Port() const;
};

// Fails (nullopt) on malformed syntax: control characters, a bad scheme, a port that is not all
// digits, a malformed percent escape, characters a host may not hold.
std::optional<URL> ParseURL(std::string_view raw);

enum class EscapeMode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };
// Percent-decodes s for the given component; nullopt on a malformed escape. In QueryComponent
// mode "+" reads as a space.
std::optional<std::string> Unescape(std::string_view s, EscapeMode mode);

// Query pairs in order of appearance; undecodable pairs are skipped.
using Query = std::map<std::string, std::vector<std::string>>;
Query ParseQuery(std::string_view raw);
// The first value of a name, or the empty text.
std::string QueryGet(const Query& q, const std::string& name);

}  // namespace configgen
