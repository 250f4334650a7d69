#include "net/dns_message.h"

#include "base/rand.h"
#include "net/tcp.h"

namespace net {

namespace {

constexpr uint16_t kTypeA = 1, kClassIn = 1;

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// A reader that never reads past the end: every step says whether it could.
struct Reader {
  std::string_view data;
  size_t at = 0;

  bool u16(uint16_t& v) {
    if (data.size() - at < 2) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(data[at]) << 8 | static_cast<uint8_t>(data[at + 1]));
    at += 2;
    return true;
  }
  bool skip(size_t n) {
    if (data.size() - at < n) return false;
    at += n;
    return true;
  }
  // Steps over a name, compressed or not. A pointer ends the name where it stands, so a loop of
  // pointers can never be followed here.
  bool skipName() {
    for (;;) {
      if (at >= data.size()) return false;
      const auto len = static_cast<uint8_t>(data[at]);
      if (len == 0) return skip(1);
      if ((len & 0xc0) == 0xc0) return skip(2);
      if ((len & 0xc0) != 0) return false;  // the label types nobody uses
      if (!skip(1u + len)) return false;
    }
  }
};

}  // namespace

base::Result<std::string> EncodeAQuery(uint16_t id, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return base::Fail("not a host name: \"" + std::string(name) + "\"");
  std::string out;
  put16(out, id);
  put16(out, 0x0100);  // a standard query, recursion desired
  put16(out, 1);       // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  size_t start = 0;
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    const size_t len = dot - start;
    if (len == 0 || len > 63) return base::Fail("not a host name: \"" + std::string(name) + "\"");
    out += static_cast<char>(len);
    out.append(name.substr(start, len));
    start = dot + 1;
  }
  out += '\0';
  put16(out, kTypeA);
  put16(out, kClassIn);
  return out;
}

base::Result<std::vector<std::string>> DecodeAAnswer(std::string_view reply, uint16_t id) {
  Reader r{reply};
  uint16_t gotId = 0, flags = 0, questions = 0, answers = 0, authority = 0, additional = 0;
  if (!r.u16(gotId) || !r.u16(flags) || !r.u16(questions) || !r.u16(answers) || !r.u16(authority) ||
      !r.u16(additional)) {
    return base::Fail(base::ErrorKind::IO, "DNS reply too short");
  }
  if (gotId != id || (flags & 0x8000) == 0) return base::Fail(base::ErrorKind::IO, "not the reply to this query");
  if ((flags & 0x0200) != 0) return base::Fail(base::ErrorKind::IO, "DNS reply truncated");
  if (const int rcode = flags & 0x000f; rcode != 0) {
    // NXDOMAIN is an answer: the name has no address there.
    if (rcode == 3) return std::vector<std::string>{};
    return base::Fail(base::ErrorKind::IO, "DNS error code " + std::to_string(rcode));
  }
  for (uint16_t i = 0; i < questions; ++i) {
    if (!r.skipName() || !r.skip(4)) return base::Fail(base::ErrorKind::IO, "malformed DNS reply");
  }
  std::vector<std::string> addresses;
  for (uint16_t i = 0; i < answers; ++i) {
    uint16_t type = 0, cls = 0, len = 0;
    if (!r.skipName() || !r.u16(type) || !r.u16(cls) || !r.skip(4) || !r.u16(len) || reply.size() - r.at < len) {
      return base::Fail(base::ErrorKind::IO, "malformed DNS reply");
    }
    if (type == kTypeA && cls == kClassIn && len == 4) {
      const auto* b = reinterpret_cast<const uint8_t*>(reply.data() + r.at);
      addresses.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                          std::to_string(b[3]));
    }
    r.at += len;
  }
  return addresses;
}

base::Result<std::vector<std::string>> LookupA(const std::string& name, const std::string& server,
                                               const std::function<bool(intptr_t)>& onSocket,
                                               std::chrono::milliseconds timeout, int port) {
  uint16_t id = 0;
  base::RandomBytes(reinterpret_cast<uint8_t*>(&id), sizeof id);
  const std::string query = TRY(EncodeAQuery(id, name));
  // A datagram that is not the reply to this query (a late answer to an earlier one, or one
  // forged from elsewhere) is skipped, and the wait goes on.
  const std::string reply = TRY(ExchangeDatagram(
      server, port, query, onSocket,
      [id](std::string_view d) {
        return d.size() >= 12 && static_cast<uint8_t>(d[0]) == id >> 8 && static_cast<uint8_t>(d[1]) == (id & 0xff) &&
               (static_cast<uint8_t>(d[2]) & 0x80) != 0;
      },
      timeout));
  return DecodeAAnswer(reply, id);
}

}  // namespace net
