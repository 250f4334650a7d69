// An HTTP server on 127.0.0.1 with scripted replies that records every request it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_wire.h"
#include "support/loopback_listener.h"

namespace testing_support {

struct HttpReply {
  int status = 200;
  WireHeaders headers;
  std::string body;
  // Never answer: the request is recorded and the connection held open, silent, until the
  // server stops; a client meets its own time limit.
  bool never = false;
  // After the headers, a body that never ends: it announces a gigabyte and sends a byte every
  // 20 ms until the client goes or the server stops.
  bool endless = false;

  static HttpReply Status(int status, std::string body = "") {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static HttpReply Never() {
    HttpReply r;
    r.never = true;
    return r;
  }
  static HttpReply Endless(int status) {
    HttpReply r;
    r.status = status;
    r.endless = true;
    return r;
  }
  static HttpReply Redirect(int status, std::string location) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  // Listens at once on a port the system picks and answers 200 with an empty body until told
  // otherwise. Connections are kept alive unless the client asks to close them.
  explicit LoopbackHttpServer(int port = 0);
  ~LoopbackHttpServer();

  int Port() const { return listener_->Port(); }
  bool Listening() const { return listener_->Listening(); }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "/") const;

  // The same reply for every request from now on.
  void SetReply(HttpReply reply);
  // A reply per request, chosen by the handler (called on the connection's thread).
  void SetHandler(Handler handler);

  std::vector<HttpRequestRecord> Requests() const;
  size_t RequestCount() const;
  // TCP connections accepted so far.
  int Connections() const { return listener_->Connections(); }
  // True once at least n requests have arrived; false when the deadline passes first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  void Stop() { listener_->Stop(); }

 private:
  void serve(sock::Handle conn, int index, const std::atomic<bool>& stopping);

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  Handler handler_;
  std::vector<HttpRequestRecord> requests_;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace testing_support
