// Fuzz target: scrubbing a report's text. Input: one byte giving the number of secrets (0 to 3),
// for each a length byte and that many bytes, then the text. Secrets are mapped onto the alphabet
// of the secrets the client hands in (UUIDs, base64url keys, hex short ids, passwords, and the
// server's host names and IPv4 and IPv6 addresses).
// Properties: scrubbing the result again changes nothing; no secret of 4 bytes or more appears in
// the result outside the fixed markers the scrub writes; the result is at most 4096 bytes.
#include "report/scrub.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.:";
constexpr std::array<std::string_view, 5> kMarkers = {"<redacted>", "<uuid>", "<key>", "<host>", "<user>"};

// The pieces of text between the markers.
std::vector<std::string_view> outsideMarkers(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    bool marker = false;
    for (std::string_view m : kMarkers) {
      if (text.substr(pos, m.size()) == m) {
        pieces.push_back(text.substr(start, pos - start));
        pos += m.size();
        start = pos;
        marker = true;
        break;
      }
    }
    if (!marker) ++pos;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> secrets;
  if (!in.empty()) {
    const size_t count = static_cast<uint8_t>(in[0]) % 4;
    in.remove_prefix(1);
    for (size_t i = 0; i < count && !in.empty(); ++i) {
      const size_t len = std::min<size_t>(static_cast<uint8_t>(in[0]) % 48, in.size() - 1);
      std::string secret;
      for (char c : in.substr(1, len)) secret += kAlphabet[static_cast<uint8_t>(c) % kAlphabet.size()];
      secrets.push_back(std::move(secret));
      in.remove_prefix(1 + len);
    }
  }

  const std::string once = report::Scrub(in, secrets);
  FUZZ_CHECK(once.size() <= 4096);
  FUZZ_CHECK(report::Scrub(once, secrets) == once);
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;
    for (std::string_view piece : outsideMarkers(once))
      FUZZ_CHECK(piece.find(secret) == std::string_view::npos);
  }
  return 0;
}
