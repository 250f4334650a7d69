// HTTP/1.1 on the wire for the loopback peers: the recorded request, reading one, writing a reply.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_socket.h"

namespace testing_support {

using WireHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as a peer received it.
struct HttpRequestRecord {
  std::string method;
  std::string target;  // as sent: "/path" from a client, "http://host:port/path" to a proxy
  std::string version;
  WireHeaders headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it, counting from 1

  // The first value of the header (name without regard to case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // True when the client asked to close the connection after this exchange.
  bool WantsClose() const;
};

// Reads requests from one connection, giving up when stopping becomes true.
class WireReader {
 public:
  WireReader(sock::Handle h, const std::atomic<bool>& stopping) : h_(h), stopping_(stopping) {}
  // The next request; false at the end of the stream, on a malformed request or when stopping.
  // Answers "Expect: 100-continue" before reading the body.
  bool ReadRequest(HttpRequestRecord& out);

 private:
  bool fill();
  bool readUntil(std::string_view delim, std::string& out);
  bool readExactly(size_t n, std::string& out);
  bool readChunked(std::string& out);

  sock::Handle h_;
  const std::atomic<bool>& stopping_;
  std::string buf_;
};

std::string_view ReasonPhrase(int status);
// A complete response; Content-Length is added unless the status has no body.
std::string FormatResponse(int status, const WireHeaders& headers, std::string_view body, bool close,
                           bool headRequest);
// Standard base64 (with padding), as Basic credentials use it.
std::string Base64(std::string_view bytes);
// Waits for the socket in short slices so that stopping ends the wait; 1 ready, 0 stopping,
// -1 error.
int WaitReadableUnlessStopping(sock::Handle h, const std::atomic<bool>& stopping);

}  // namespace testing_support
