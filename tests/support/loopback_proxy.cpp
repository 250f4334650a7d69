/*
 * Answers one HTTP request per connection as a forward proxy, on the threads of the
 * LoopbackListener it owns. serve reads the request, records it with the outcome of the credential
 * check, and then either answers with an error status itself or hands over to forward, which
 * rewrites the request for the origin and relays the raw answer. The records are shared between
 * the connection threads and the test, so mu_ guards them.
 */
#include "support/loopback_proxy.h"

#include "base/strings.h"

namespace testing_support {

namespace {

// Splits "http://host:port/path" into port and origin-form target; false for anything else.
bool parseAbsolute(const std::string& target, int& port, std::string& path) {
  constexpr std::string_view scheme = "http://";
  if (!target.starts_with(scheme)) return false;
  const std::string rest = target.substr(scheme.size());
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = authority.rfind(':');
  const std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
  if (host != "127.0.0.1" && !base::EqualFoldASCII(host, "localhost")) return false;
  int64_t p = 80;
  if (colon != std::string::npos && !base::ParseInt64(authority.substr(colon + 1), p)) return false;
  port = static_cast<int>(p);
  return p > 0 && p < 65536;
}

// Headers that forward does not copy. It sends the body in one piece under a length of its own and
// adds its own Connection header, so a copied Content-Length or Transfer-Encoding could contradict
// what follows.
bool hopByHop(const std::string& name) {
  return base::EqualFoldASCII(name, "Proxy-Authorization") ||
         base::EqualFoldASCII(name, "Proxy-Connection") || base::EqualFoldASCII(name, "Connection") ||
         base::EqualFoldASCII(name, "Keep-Alive") || base::EqualFoldASCII(name, "Expect") ||
         base::EqualFoldASCII(name, "Transfer-Encoding") || base::EqualFoldASCII(name, "Content-Length");
}

}  // namespace

LoopbackProxy::LoopbackProxy(std::string user, std::string pass, int port)
    : expected_(user.empty() && pass.empty() ? "" : "Basic " + Base64(user + ":" + pass)) {
  // Created after the other members, because a connection may call serve from another thread as
  // soon as the listener exists.
  listener_ = std::make_unique<LoopbackListener>(
      [this](sock::Handle conn, int index, const std::atomic<bool>& stopping) {
        serve(conn, index, stopping);
      },
      port);
}

// Stop waits for the connection threads, so no serve is still using the members when they are
// destroyed.
LoopbackProxy::~LoopbackProxy() { listener_->Stop(); }

std::vector<LoopbackProxy::Record> LoopbackProxy::Requests() const {
  std::lock_guard lock(mu_);
  return records_;
}

size_t LoopbackProxy::RequestCount() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

void LoopbackProxy::serve(sock::Handle conn, int index, const std::atomic<bool>& stopping) {
  WireReader reader(conn, stopping);
  HttpRequestRecord req;
  if (!reader.ReadRequest(req)) return;
  req.connection = index;
  const bool authorized = req.Header("Proxy-Authorization") == expected_;
  {
    // Recorded before any answer goes out, so a client that has its answer already finds the
    // request in Requests(). The lock ends with this block and is not held during network calls.
    std::lock_guard lock(mu_);
    records_.push_back({req, authorized});
  }
  if (!authorized) {
    sock::SendAll(conn,
                  FormatResponse(407, {{"Proxy-Authenticate", "Basic realm=\"proxy\""}}, "", true, false));
    return;
  }
  if (req.method == "CONNECT") {
    sock::SendAll(conn, FormatResponse(405, {}, "", true, false));
    return;
  }
  forward(conn, req, stopping);
}

void LoopbackProxy::forward(sock::Handle conn, const HttpRequestRecord& req,
                            const std::atomic<bool>& stopping) {
  int port = 0;
  std::string path;
  if (!parseAbsolute(req.target, port, path)) {
    sock::SendAll(conn, FormatResponse(400, {}, "", true, false));
    return;
  }
  const sock::Handle up = sock::ConnectLoopback(port);
  if (up == sock::kInvalid) {
    sock::SendAll(conn, FormatResponse(502, {}, "", true, false));
    return;
  }
  std::string out = req.method + " " + path + " HTTP/1.1\r\n";
  for (const auto& [k, v] : req.headers) {
    if (!hopByHop(k)) out += k + ": " + v + "\r\n";
  }
  // An empty POST or PUT still says "Content-Length: 0"; a GET without a body gets no length at
  // all.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += req.body;
  // The origin closes after its answer, so relaying until its end of stream carries exactly
  // one response back.
  if (sock::SendAll(up, out)) {
    char buf[16384];
    while (WaitReadableUnlessStopping(up, stopping) == 1) {
      const long n = sock::Recv(up, buf, sizeof buf);
      if (n <= 0 || !sock::SendAll(conn, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
  }
  sock::Close(up);
}

}  // namespace testing_support
