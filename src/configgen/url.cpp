/*
 * Splits a URL into scheme, user name, host, path, query and fragment and undoes percent escapes
 * by rules that depend on the part. ParseURL cuts the fragment off first, then the scheme and the
 * query, and only then looks at authority and path. Parts are cut before they are decoded, so an
 * escaped separator cannot move a boundary. The query stays raw for ParseQuery, and the host keeps
 * its port until Hostname or Port splits it. A malformed part fails the whole of ParseURL, whereas
 * ParseQuery just skips a bad pair.
 */
#include "configgen/url.h"

namespace configgen {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Meaningful only for characters that isHex accepts; Unescape tests both digits before it calls
// this.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a byte must be escaped in a host (used to refuse raw bytes that a host cannot hold).
bool hostNeedsEscape(char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return false;
    default:
      return true;
  }
}

// Accepts nothing, ":" alone, or ":" with digits. The size of the number is not tested, so
// ":99999" passes.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs on the text before decoding, so "%" is let through and Unescape tests the escapes later.
// "@" is allowed because the authority is split at its last "@".
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    // An IPv6 zone is introduced by an escaped percent sign and decoded with looser rules.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), EscapeMode::Host);
      auto h2 = Unescape(host.substr(zone, close - zone), EscapeMode::Zone);
      auto h3 = Unescape(host.substr(close), EscapeMode::Host);
      if (!h1 || !h2 || !h3) return std::nullopt;
      // For "[::1%25eth0]:443" the pieces are "[::1", "%25eth0" and "]:443", which join to
      // "[::1%eth0]:443".
      return *h1 + *h2 + *h3;
    }
  } else {
    // What follows the last colon must look like a port, but it is not removed: the returned host
    // still contains it.
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) {
      return std::nullopt;
    }
  }
  return Unescape(host, EscapeMode::Host);
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two more characters must follow the percent sign: "%41" passes the length test, while
      // "ab%4" fails since 2 + 2 reaches its size of 4.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // A first hex digit below 8 means an ASCII byte, so in a host "%2F" is refused and "%C3" is
      // decoded.
      const std::string_view escape = s.substr(i, 3);
      // In a host only non-ASCII bytes and the percent sign itself may be escaped.
      if (mode == EscapeMode::Host && unhex(s[i + 1]) < 8 && escape != "%25") return std::nullopt;
      if (mode == EscapeMode::Zone) {
        // A zone may escape a percent sign, a space, or a character that a host can hold raw:
        // "%20" passes, "%2F" does not.
        const int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
        if (escape != "%25" && v != ' ' && hostNeedsEscape(static_cast<char>(v))) return std::nullopt;
      }
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Only query text uses "+" for a space; in a fragment or user name it stays a plus sign.
    if (c == '+' && mode == EscapeMode::QueryComponent) {
      out += ' ';
      continue;
    }
    // Raw bytes from 0x80 up are let through; only ASCII is held to the host's character set.
    if ((mode == EscapeMode::Host || mode == EscapeMode::Zone) &&
        static_cast<unsigned char>(c) < 0x80 && hostNeedsEscape(c)) {
      return std::nullopt;
    }
    out += c;
  }
  return out;
}

std::optional<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  std::string_view fragment;
  bool hasFragment = false;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    hasFragment = true;
  }
  // The fragment is already cut off, so a control character inside it does not fail the parse.
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "."; ends at the first colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A leading digit or sign means there is no scheme, which is no error by itself; a leading
      // colon, by contrast, fails the parse.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      // The scheme is stored in lower case, so callers can compare it directly. rest is shortened
      // while the loop runs over it, which works only because the break follows at once.
      for (char s : rest.substr(0, i)) u.Scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A scheme without a slash after it, as in "x:abc", has no authority: "abc" is kept
      // undecoded and Host stays empty.
      u.Opaque = std::string(rest);
    } else {
      // A relative reference: its first segment may not look like a scheme.
      const size_t colon = rest.find(':');
      const size_t slash = rest.find('/');
      if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return std::nullopt;
      }
      auto path = Unescape(rest, EscapeMode::Path);
      if (!path) return std::nullopt;
      u.Path = *path;
    }
  } else {
    if (rest.size() >= 2 && rest[1] == '/' && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
      std::string_view authority = rest.substr(2);
      rest = std::string_view();
      if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
        rest = authority.substr(slash);
        authority = authority.substr(0, slash);
      }
      std::string_view hostPart = authority;
      // Splitting at the last "@" lets the user part contain one: "a@b@host" gives user "a@b" and
      // host "host".
      if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        hostPart = authority.substr(at + 1);
        if (!validUserinfo(userinfo)) return std::nullopt;
        const size_t colon = userinfo.find(':');
        auto user = Unescape(userinfo.substr(0, colon), EscapeMode::UserPassword);
        if (!user) return std::nullopt;
        // The password must decode without error, but its value is not kept.
        if (colon != std::string_view::npos &&
            !Unescape(userinfo.substr(colon + 1), EscapeMode::UserPassword)) {
          return std::nullopt;
        }
        u.HasUser = true;
        u.Username = *user;
      }
      auto host = parseHost(hostPart);
      if (!host) return std::nullopt;
      u.Host = *host;
    }
    auto path = Unescape(rest, EscapeMode::Path);
    if (!path) return std::nullopt;
    u.Path = *path;
  }
  if (hasFragment) {
    auto frag = Unescape(fragment, EscapeMode::Fragment);
    if (!frag) return std::nullopt;
    u.Fragment = *frag;
  }
  return u;
}

// "[::1]:443" loses ":443" and then its brackets, giving "::1". In "[::1]" the last colon is
// followed by "1]", which is no port, so only the brackets go.
std::string URL::Hostname() const {
  std::string_view host = Host;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// "host:" and "host" both give an empty string, so a caller cannot tell an empty port from a
// missing one.
std::string URL::Port() const {
  std::string_view host = Host;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    return std::string(host.substr(colon + 1));
  }
  return "";
}

Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    std::string_view pair = raw;
    if (const size_t amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    } else {
      raw = std::string_view();
    }
    // A semicolon is no separator; a pair holding one is refused as undecodable.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    // A pair without "=" keeps an empty value. Only the first "=" splits, so "a=b=c" gives key "a"
    // and value "b=c".
    std::string_view key = pair, value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = Unescape(key, EscapeMode::QueryComponent);
    if (!k) continue;
    auto v = Unescape(value, EscapeMode::QueryComponent);
    if (!v) continue;
    // Repeated keys keep all their values in the order of the text, and QueryGet returns the
    // first.
    q[*k].push_back(*v);
  }
  return q;
}

// A missing name and a name with an empty value look the same to the caller.
std::string QueryGet(const Query& q, const std::string& name) {
  const auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace configgen
