// An HTTP proxy on 127.0.0.1 that demands Basic credentials and forwards absolute-form requests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_wire.h"
#include "support/loopback_listener.h"

namespace testing_support {

class LoopbackProxy {
 public:
  struct Record {
    HttpRequestRecord request;  // as the proxy received it, target in absolute form
    bool authorized = false;    // it carried the expected Basic credentials
  };

  // Forwards only to loopback origins ("127.0.0.1" or "localhost" with a port). A request
  // without the right "Proxy-Authorization" gets 407 (with user and pass both empty, none is
  // asked for), one for an origin that cannot be reached 502, a CONNECT 405. Every connection
  // serves one request and is closed afterwards. Listens at port, or where the system picks.
  LoopbackProxy(std::string user, std::string pass, int port = 0);
  ~LoopbackProxy();

  int Port() const { return listener_->Port(); }
  bool Listening() const { return listener_->Listening(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::vector<Record> Requests() const;
  size_t RequestCount() const;
  void Stop() { listener_->Stop(); }

 private:
  void serve(sock::Handle conn, int index, const std::atomic<bool>& stopping);
  void forward(sock::Handle conn, const HttpRequestRecord& req, const std::atomic<bool>& stopping);

  std::string expected_;  // the whole expected header value
  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace testing_support
