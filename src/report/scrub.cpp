#include "report/scrub.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>

#include "base/rand.h"
#include "base/strings.h"
#include "report/tail_window.h"

namespace report {

namespace {

constexpr size_t kScrubLimit = 4096;
// A bound on the runs of the steps over one text, far above what any text needs.
constexpr int kMaxRuns = 16;
constexpr size_t kTailBudget = 7978;
constexpr size_t kTailWindow = 262144;
constexpr std::string_view kTailHeader = "\n--- 最近日志 ---\n";

bool contains(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (contains(s, w)) return true;
  }
  return false;
}

// The keyword alternatives of the key-value rule without (?i): every letter as a class of its
// case forms, including the two non-ASCII characters that fold to ASCII letters (U+017F to s,
// U+212A to k), written as their UTF-8 bytes.
std::string keywordPattern() {
  static constexpr std::array<std::string_view, 8> words = {
      "password", "passwd", "token", "secret", "uuid", "short_id", "public_key", "private_key"};
  std::string out = "(";
  for (size_t w = 0; w < words.size(); ++w) {
    if (w > 0) out += '|';
    for (char c : words[w]) {
      if (c == 's') {
        out += "(?:[sS]|\xC5\xBF)";
      } else if (c == 'k') {
        out += "(?:[kK]|\xE2\x84\xAA)";
      } else if (c >= 'a' && c <= 'z') {
        out += '[';
        out += c;
        out += static_cast<char>(c - 'a' + 'A');
        out += ']';
      } else {
        out += c;
      }
    }
  }
  out += ')';
  return out;
}

// The patterns run on bytes (RE2's Latin-1 mode). Every class in them is ASCII, so this is the
// same as matching characters, except that a byte outside valid UTF-8 counts as one non-word
// character instead of stopping the match: a key or a value next to such a byte is still caught.
struct Patterns {
  RE2 uuid;
  RE2 key43;
  RE2 keyValue;
  RE2 ipv4;
  RE2 ipv6;
  RE2 timeOfDay;
  RE2 host;
  RE2 userFolder;

  static RE2::Options bytes() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }

  Patterns()
      : uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}", bytes()),
        key43("(^|[^A-Za-z0-9_-])[A-Za-z0-9_-]{43}([^A-Za-z0-9_-]|$)", bytes()),
        keyValue(keywordPattern() + "([\"'=: ]+)[^\\s\"',}]+", bytes()),
        ipv4("\\b(\\d{1,3})\\.(\\d{1,3})\\.\\d{1,3}\\.\\d{1,3}\\b", bytes()),
        ipv6("\\b([0-9a-fA-F]{1,4}):([0-9a-fA-F]{1,4}):[0-9a-fA-F:]{2,}\\b", bytes()),
        timeOfDay("\\d{1,2}:\\d{2}:\\d{2}", bytes()),
        host(
            "(connection (?:to|from) |lookup |exchange failed for |exchange )"
            "([A-Za-z0-9._-]+\\.[A-Za-z]{2,})",
            bytes()),
        // A user's own folder in a path names the user: "C:\Users\NAME", "/home/NAME",
        // "Z:\home\NAME" under Wine. The name ends at the next separator or at a character
        // that no path name holds; the marker's "<" keeps a second scrub from matching it again.
        userFolder("(?i)([/\\\\](?:users|home|documents and settings)[/\\\\])[^/\\\\\t\r\n\"'<>:*?|]+",
                   bytes()) {}
};

// Built once and never destroyed, so a task still scrubbing while the process exits finds them.
const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

// The texts the scrub writes in place of what it takes out. They hold nothing of the user's.
constexpr std::array<std::string_view, 5> kMarkers = {"<redacted>", "<uuid>", "<key>", "<host>", "<user>"};

// Whether the len bytes at pos lie inside one of the markers.
bool insideMarker(std::string_view text, size_t pos, size_t len) {
  for (std::string_view m : kMarkers) {
    if (len > m.size()) continue;
    const size_t first = pos + len > m.size() ? pos + len - m.size() : 0;
    for (size_t start = first; start <= pos; ++start) {
      if (text.substr(start, m.size()) == m) return true;
    }
  }
  return false;
}

// Replaces every occurrence of the secret, left to right, except one inside a marker: a short id
// such as "edac" is part of "<redacted>", and replacing it there would make every further scrub
// of the text grow it again, while the marker reveals nothing.
std::string redactSecret(std::string_view text, std::string_view secret) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    if (insideMarker(text, hit, secret.size())) {
      pos = hit + 1;
      continue;
    }
    out.append(text.substr(copied, hit - copied));
    out.append(kMarkers[0]);
    copied = pos = hit + secret.size();
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Whether a byte can belong to a key-value rule's value; such values are the widest runs that a
// rule reads as one piece, and tokens and addresses are made of such bytes too.
bool inValue(char c) { return std::string_view("\t\n\f\r \"',}").find(c) == std::string_view::npos; }

// Only the first two groups of an IPv6-like match survive; a time of day stays as it is.
void scrubIPv6(std::string& text, const Patterns& p) {
  re2::StringPiece subject(text);
  re2::StringPiece m[3];
  std::string out;
  size_t pos = 0;
  bool changed = false;
  while (pos <= text.size() && p.ipv6.Match(subject, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text, pos, start - pos);
    if (RE2::FullMatch(m[0], p.timeOfDay)) {
      out.append(m[0].data(), m[0].size());
    } else {
      out.append(m[1].data(), m[1].size());
      out += ':';
      out.append(m[2].data(), m[2].size());
      out += "::x";
      changed = true;
    }
    pos = start + m[0].size();
  }
  if (!changed) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string Classify(std::string_view line) {
  const std::string l = base::ToLowerASCII(line);
  if (!containsAny(l, {"error", "fatal", "warn", "panic"})) return "";
  if (containsAny(l, {"process dns packet: unexpected eof", "process dns packet: eof"})) return "";
  if (containsAny(l, {"panic:", "fatal error:"})) return "crash";
  if (contains(l, "reality verification failed") || (contains(l, "reality") && contains(l, "handshake"))) {
    return "reality_handshake_fail";
  }
  if (contains(l, "rule-set") && containsAny(l, {"fetch", "initial", "load", "decode", "update"})) {
    return "ruleset_load_fail";
  }
  if (contains(l, "dns: ") && containsAny(l, {"exchange failed", "lookup failed"})) {
    return "routing_fail";
  }
  if (contains(l, "router: ")) return "routing_fail";
  if (contains(l, "outbound/vless[proxy]") &&
      containsAny(l, {"dial", "timeout", "refused", "unreachable", "reset"})) {
    return "connect_fail";
  }
  return "";
}

namespace {

// Every step but the length cap.
std::string scrubSteps(std::string_view input, const std::vector<std::string>& secrets) {
  const Patterns& p = patterns();
  std::string text(input);
  for (const std::string& secret : secrets) {
    if (secret.size() >= 4) text = redactSecret(text, secret);
  }
  RE2::GlobalReplace(&text, p.userFolder, "\\1<user>");
  RE2::GlobalReplace(&text, p.uuid, "<uuid>");
  // A match takes the character behind the token with it, so a second token right behind the
  // first is only found by another pass; each pass shortens the text, so this ends.
  while (RE2::GlobalReplace(&text, p.key43, "\\1<key>\\2") > 0) {
  }
  RE2::GlobalReplace(&text, p.keyValue, "\\1\\2<redacted>");
  RE2::GlobalReplace(&text, p.ipv4, "\\1.\\2.x.x");
  scrubIPv6(text, p);
  RE2::GlobalReplace(&text, p.host, "\\1<host>");
  return text;
}

}  // namespace

std::string Scrub(std::string_view input, const std::vector<std::string>& secrets) {
  // A later step's marker can give an earlier step something to match: "lookup ab.cd203.0.113.7"
  // holds no address until the host becomes "<host>", and an address made "ab:cd::x" can complete
  // a 43-character token behind it. The steps run again until they change nothing; every change
  // replaces some of the text by markers, so this ends, in practice after one run over a text
  // with nothing to take out and two over any other.
  std::string text(input);
  for (int run = 0; run < kMaxRuns; ++run) {
    std::string next = scrubSteps(text, secrets);
    if (next == text) break;
    text = std::move(next);
  }
  if (text.size() <= kScrubLimit) return text;
  std::string cut = TruncateUTF8(text, kScrubLimit);
  // The cut can split a marker, a token or an address, and the piece left at the end would read
  // differently to a later scrub ("<redacted>" cut to "<reda" is a new value, 44 characters cut
  // to 43 a key, "10.1.2.345" cut to "10.1.2.3" an address). Such a piece is dropped whole, so
  // scrubbing the result again changes nothing.
  while (!cut.empty() && scrubSteps(cut, secrets) != cut) {
    const size_t before = cut.size();
    while (!cut.empty() && inValue(cut.back())) cut.pop_back();
    if (cut.size() == before) cut.pop_back();
  }
  return cut;
}

std::string TruncateUTF8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Valid prefixes end on character boundaries before the first invalid sequence; take the
  // last such boundary that fits.
  size_t end = 0;
  while (end < limit) {
    const base::Rune r = base::DecodeRune(text, end);
    if (!r.valid || end + static_cast<size_t>(r.size) > limit) break;
    end += static_cast<size_t>(r.size);
  }
  return std::string(text.substr(0, end));
}

std::string AttachTail(std::string_view detail, const std::vector<std::string>& lines,
                       const std::vector<std::string>& secrets) {
  if (lines.empty() || detail.size() >= kTailBudget) return std::string(detail);
  const size_t budget = kTailBudget - detail.size();
  std::vector<std::string> kept;
  size_t total = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = Scrub(*it, secrets);
    total += line.size() + 1;
    if (total > budget) break;
    kept.push_back(std::move(line));
  }
  if (kept.empty()) return std::string(detail);
  std::string out(detail);
  out += kTailHeader;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it != kept.rbegin()) out += '\n';
    out += *it;
  }
  return out;
}

std::vector<std::string> TailFile(const std::string& path, size_t n) {
  const std::optional<std::string> window = ReadFileWindow(path, kTailWindow);
  if (!window) return {};
  std::vector<std::string> lines;
  for (std::string& piece : base::Split(*window, '\n')) {
    if (base::IsBlank(piece)) continue;
    while (!piece.empty() && piece.back() == '\r') piece.pop_back();
    lines.push_back(std::move(piece));
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::string NewInstallID() {
  uint8_t b[16];
  base::RandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = base::HexLower(b, sizeof b);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

}  // namespace report
