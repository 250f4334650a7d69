/*
 * Each accepted connection runs serve on a thread of its own, which records a request, asks the
 * current handler for a reply and sends it, until either side ends the connection. Test threads
 * change the handler and read the records meanwhile, so mu_ guards both.
 */
#include "support/loopback_http_server.h"

#include <thread>

namespace testing_support {

LoopbackHttpServer::LoopbackHttpServer(int port) {
  // Set before the listener exists, since a connection may be served as soon as it does.
  handler_ = [](const HttpRequestRecord&) { return HttpReply{}; };
  listener_ = std::make_unique<LoopbackListener>(
      [this](sock::Handle conn, int index, const std::atomic<bool>& stopping) {
        serve(conn, index, stopping);
      },
      port);
}

// Joins the connection threads while the members they use still exist.
LoopbackHttpServer::~LoopbackHttpServer() { listener_->Stop(); }

std::string LoopbackHttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + std::string(path);
}

void LoopbackHttpServer::SetReply(HttpReply reply) {
  SetHandler([reply](const HttpRequestRecord&) { return reply; });
}

void LoopbackHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<HttpRequestRecord> LoopbackHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t LoopbackHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool LoopbackHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  // The count is tested before waiting, so requests that arrived earlier satisfy it at once.
  return arrived_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
}

void LoopbackHttpServer::serve(sock::Handle conn, int index, const std::atomic<bool>& stopping) {
  WireReader reader(conn, stopping);
  HttpRequestRecord req;
  while (reader.ReadRequest(req)) {
    req.connection = index;
    Handler handler;
    {
      std::lock_guard lock(mu_);
      // Recorded before the reply goes out, so a client holding its answer finds its request
      // already counted.
      requests_.push_back(req);
      // Copied so that it runs without the lock: a slow handler holds up no other connection, and
      // one that calls back into the server does not deadlock.
      handler = handler_;
    }
    arrived_.notify_all();
    const HttpReply reply = handler(req);
    if (reply.never) {
      while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    if (reply.endless) {
      std::string head = FormatResponse(reply.status, reply.headers, "", true, false);
      // The empty body made FormatResponse write a zero length; those 17 characters give way to
      // 1073741824, which is 1024 * 1024 * 1024.
      head.replace(head.find("Content-Length: 0"), 17, "Content-Length: 1073741824");
      if (!sock::SendAll(conn, head)) return;
      while (!stopping.load() && sock::SendAll(conn, "x")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    const bool close = req.WantsClose();
    const std::string bytes =
        FormatResponse(reply.status, reply.headers, reply.body, close, req.method == "HEAD");
    if (!sock::SendAll(conn, bytes) || close) return;
  }
}

}  // namespace testing_support
