/*
 * Requests are parsed from one connection's bytes, and replies are laid out as bytes to send.
 * ReadRequest takes the head up to its blank line, then reads a chunked, counted or empty body.
 * The read helpers share buf_, which keeps whatever arrived past the piece being read, so one
 * WireReader has to serve a connection for its whole life. Each wait for input watches the stop
 * flag, so a silent client cannot hold its thread.
 */
#include "support/http_wire.h"

#include <cstdlib>

#include "base/strings.h"

namespace testing_support {

namespace {

// Checked before each further read, so the buffer can pass this by one read of at most 16384
// bytes.
constexpr size_t kMaxHead = 65536;

}  // namespace

std::string HttpRequestRecord::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool HttpRequestRecord::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

bool HttpRequestRecord::WantsClose() const {
  // An absent header reads as "", so HTTP/1.0 closes by default and other versions stay open.
  if (version == "HTTP/1.0") return !base::EqualFoldASCII(Header("Connection"), "keep-alive");
  return base::EqualFoldASCII(Header("Connection"), "close");
}

int WaitReadableUnlessStopping(sock::Handle h, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    const int r = sock::WaitReadable(h, 20);
    // Zero means the slice passed with nothing to read, so the flag is looked at again.
    if (r != 0) return r;
  }
  return 0;
}

bool WireReader::fill() {
  if (WaitReadableUnlessStopping(h_, stopping_) != 1) return false;
  char tmp[16384];
  const long n = sock::Recv(h_, tmp, sizeof tmp);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool WireReader::readUntil(std::string_view delim, std::string& out) {
  while (true) {
    const size_t at = buf_.find(delim);
    if (at != std::string::npos) {
      out = buf_.substr(0, at);
      // The delimiter is dropped, and what follows it stays for the next read, such as body bytes
      // that came with the head.
      buf_.erase(0, at + delim.size());
      return true;
    }
    if (buf_.size() > kMaxHead || !fill()) return false;
  }
}

bool WireReader::readExactly(size_t n, std::string& out) {
  while (buf_.size() < n) {
    if (!fill()) return false;
  }
  // Appends rather than assigns, which lets readChunked gather all chunks in one string.
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

bool WireReader::readChunked(std::string& out) {
  while (true) {
    std::string sizeLine;
    if (!readUntil("\r\n", sizeLine)) return false;
    // The size is hexadecimal, so "1a" announces 26 bytes; parsing stops at a ";", which skips
    // chunk extensions.
    const size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
    if (size == 0) {
      std::string trailer;
      // Trailer lines are read and dropped up to the empty one; left in the buffer, they would be
      // taken for the next request.
      do {
        if (!readUntil("\r\n", trailer)) return false;
      } while (!trailer.empty());
      return true;
    }
    std::string crlf;
    // The CR LF after the data is not part of the chunk's size and must go before the next size
    // line is read.
    if (!readExactly(size, out) || !readExactly(2, crlf)) return false;
  }
}

bool WireReader::ReadRequest(HttpRequestRecord& out) {
  // Callers reuse the record, and the body is appended to, so the previous request has to be
  // cleared first.
  out = HttpRequestRecord{};
  std::string head;
  if (!readUntil("\r\n\r\n", head)) return false;
  const std::vector<std::string> lines = base::Split(head, '\n');
  // Splitting at '\n' leaves a '\r' on the line, which the trimming removes.
  const std::vector<std::string> first = base::Split(std::string(base::TrimSpace(lines[0])), ' ');
  if (first.size() != 3) return false;
  out.method = first[0];
  out.target = first[1];
  out.version = first[2];
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string line(base::TrimSpace(lines[i]));
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.headers.emplace_back(line.substr(0, colon),
                             std::string(base::TrimSpace(std::string_view(line).substr(colon + 1))));
  }
  // The client may hold its body back until this interim reply arrives, so it goes out before the
  // body is read.
  if (base::EqualFoldASCII(out.Header("Expect"), "100-continue")) {
    if (!sock::SendAll(h_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  // Chunked is tested first because it overrides a Content-Length sent along with it.
  if (base::EqualFoldASCII(out.Header("Transfer-Encoding"), "chunked")) return readChunked(out.body);
  if (out.HasHeader("Content-Length")) {
    int64_t len = 0;
    if (!base::ParseInt64(out.Header("Content-Length"), len) || len < 0) return false;
    return readExactly(static_cast<size_t>(len), out.body);
  }
  return true;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string FormatResponse(int status, const WireHeaders& headers, std::string_view body, bool close,
                           bool headRequest) {
  const bool noBody = status == 204 || status == 304 || (status >= 100 && status < 200);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // An empty body still gets "Content-Length: 0", so a client on a kept-alive connection knows the
  // reply is over.
  if (!noBody) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD reply announces the length of the body but leaves the body out.
  if (!noBody && !headRequest) out.append(body);
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                       static_cast<uint8_t>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One byte left gives two characters and two pads ("M" becomes "TQ=="), two bytes give three and
  // one ("Ma" becomes "TWE=").
  if (i + 1 == in.size()) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace testing_support
