// One HTTP client over libcurl: direct or through an authenticated proxy, with limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"

namespace net {

// An HTTP proxy; requests go to it in absolute form with Basic credentials when user is set.
struct HttpProxy {
  std::string url;  // for example "http://127.0.0.1:8080"
  std::string user;
  std::string pass;
};

// The environment's proxy variables (http_proxy, ALL_PROXY, NO_PROXY and the rest) are never
// consulted: a request goes through the given proxy, or through none at all.
struct HttpClientOptions {
  // Absent: no proxy at all.
  std::optional<HttpProxy> proxy;
  // On: connections are kept open and reused between requests of this client. Off: every
  // request opens its own connection and asks for it to be closed.
  bool keepAlive = false;
  // The whole exchange per request: connecting, sending, redirects and the response.
  std::chrono::milliseconds timeout{30000};
  // Redirects followed in a row; one more is an error.
  int maxRedirects = 10;
  // Off: a redirect is not followed; its own status is the response.
  bool followRedirects = true;
  // The most reply-body bytes read. A body that is read (readBody) and runs longer is an error;
  // one that is discarded is simply not read further, and the status stands.
  size_t maxBodyBytes = size_t{16} << 20;
  // Called with every socket a request opens, before it connects (the native handle as a number);
  // false fails the request. Where a request must leave by one interface, this binds it there.
  std::function<bool(intptr_t socket)> onSocket;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // The response body is read and discarded unless this is set.
  bool readBody = false;
  // The exchange ends at the final response's headers: its body is closed unread, so the time
  // limit covers connecting, sending, redirects and headers only. Overrides readBody.
  bool headersOnly = false;
  // When set, closing it abandons the exchange (within about a second) with an error.
  const base::StopSignal* cancel = nullptr;
  // When set (a literal IPv4 or IPv6 address): the URL's host is reached at this address, with
  // no lookup of its name; the URL, its Host header and a redirect's target keep the name.
  std::string address;
};

struct HttpResponse {
  int status = 0;    // of the final response, after redirects
  std::string body;  // only when the request asked for it
  // Where a redirect that was not followed (followRedirects off) points, as an absolute URL;
  // empty for every other response.
  std::string redirect;
};

// Safe to use from several threads at once; each request takes a handle of its own.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure (unusable URL, refused, reset, timeout, too many redirects) is an error;
  // any HTTP status is a response.
  base::Result<HttpResponse> Do(const HttpRequest& request);

  base::Result<HttpResponse> Get(const std::string& url, HttpHeaders headers = {}, bool readBody = false);
  base::Result<HttpResponse> Post(const std::string& url, std::string contentType, std::string body,
                                  HttpHeaders headers = {});

  const HttpClientOptions& Options() const { return options_; }

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace net
