#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace net {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a reply's body goes, and how much of it may come.
struct BodySink {
  std::string* body = nullptr;  // null: the bytes are discarded
  size_t limit = 0;
  size_t seen = 0;
  bool overLimit = false;
};

// Returning less than it was given makes curl end the transfer with a write error; Do tells
// that end apart from a real one through overLimit.
size_t takeBody(char* data, size_t size, size_t n, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  const size_t len = size * n;
  if (len > sink->limit - std::min(sink->seen, sink->limit)) {
    sink->overLimit = true;
    return 0;
  }
  sink->seen += len;
  if (sink->body == nullptr) return len;
  try {
    sink->body->append(data, len);
    return len;
  } catch (...) {
    return 0;  // aborts the transfer with a write error instead of throwing through curl
  }
}

// Called by curl at least once a second while a transfer runs; non-zero abandons it.
int checkCancel(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::StopSignal*>(userdata)->Closed() ? 1 : 0;
}

// Watches the headers of a headers-only request and ends the transfer after the final response's
// blank line. A redirect's headers go by (curl follows it, or fails it as one too many), and so do
// interim 1xx responses.
struct HeaderWatch {
  bool follows = true;
  int status = 0;
  bool location = false;
  std::string target;  // the final response's Location, as written
  bool done = false;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

size_t watchHeaders(char* data, size_t size, size_t n, void* userdata) {
  auto* w = static_cast<HeaderWatch*>(userdata);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    w->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    w->location = false;
    w->target.clear();
  } else if (startsWithNoCase(line, "location:")) {
    w->location = true;
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    w->target.assign(v);
  } else if (line == "\r\n" || line == "\n") {
    const bool redirect = w->follows && w->location && w->status >= 300 && w->status < 400;
    if (w->status >= 200 && !redirect) {
      w->done = true;
      return 0;  // curl ends the transfer with a write error, which Do takes for the finish
    }
  }
  return size * n;
}

bool usableURL(const std::string& url) {
  if (url.empty()) return false;
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (ok) {
    char* scheme = nullptr;
    ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr &&
         (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return ok;
}

// curl's "host:port:address" for url's host and port (the scheme's when the URL names none); empty
// when the URL has no host or the address is not a literal one.
std::string pinEntry(const std::string& url, const std::string& address) {
  if (address.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) return "";
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string entry;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && host != nullptr && port != nullptr) {
    entry = std::string(host) + ":" + port + ":" + (address.find(':') != std::string::npos ? "[" + address + "]" : address);
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return entry;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Hands each new socket to the client's onSocket; curl fails the request on an error.
int bindSocket(void* userdata, curl_socket_t socket, curlsocktype) {
  const auto& fn = *static_cast<const std::function<bool(intptr_t)>*>(userdata);
  try {
    return fn(static_cast<intptr_t>(socket)) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
  } catch (...) {
    return CURL_SOCKOPT_ERROR;  // nothing throws through curl
  }
}

// A Location made absolute against the URL it answered.
std::string resolveAgainst(const std::string& base, const std::string& location) {
  std::string out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
    out = full;
  }
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

std::string failText(const HttpRequest& req, const char* detail) {
  return req.method + " " + req.url + ": " + detail;
}

}  // namespace

// Idle handles of a keep-alive client; each holds its own open connections. A request takes
// one (or makes one) and gives it back, so concurrent requests never share a handle.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  globalInit();
}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  if (!usableURL(req.url)) {
    return base::Fail(base::ErrorKind::Generic, failText(req, "unusable request URL"));
  }
  CURL* h = options_.keepAlive ? pool_->Take() : curl_easy_init();
  if (h == nullptr) return base::Fail(base::ErrorKind::IO, failText(req, "cannot make a request"));

  HttpResponse resp;
  HeaderList headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool built = true;
  auto set = [&](CURLcode c) { built = built && c == CURLE_OK; };

  set(curl_easy_setopt(h, CURLOPT_URL, req.url.c_str()));
  // The address stands in for curl's own lookup of the name: an entry of its cache for this
  // handle, which is therefore never pooled (a later request must not meet the entry).
  HeaderList pinned;
  if (!req.address.empty()) {
    const std::string entry = pinEntry(req.url, req.address);
    built = built && !entry.empty() && pinned.Add(entry);
    set(curl_easy_setopt(h, CURLOPT_RESOLVE, pinned.list));
  }
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects)));
  if (options_.proxy) {
    set(curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy->url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)));
    if (!options_.proxy->user.empty() || !options_.proxy->pass.empty()) {
      set(curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, options_.proxy->user.c_str()));
      set(curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, options_.proxy->pass.c_str()));
      set(curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)));
    }
    // An empty list overrides NO_PROXY and no_proxy: every host goes through this proxy.
    set(curl_easy_setopt(h, CURLOPT_NOPROXY, ""));
  } else {
    // An empty proxy name turns off the environment's proxy variables as well.
    set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  }
  if (!options_.keepAlive) {
    set(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
    set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
    built = built && headers.Add("Connection: close");
  }

  if (req.method == "GET") {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (req.method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else {
    if (req.method != "POST") set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
    if (req.method == "POST" || !req.body.empty()) {
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size())));
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data()));
    }
    // The whole body goes out at once; no waiting for an interim "100 Continue".
    built = built && headers.Add("Expect:");
  }
  for (const auto& [name, value] : req.headers) built = built && headers.Add(name + ": " + value);
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list));
  if (req.cancel != nullptr) {
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkCancel));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<base::StopSignal*>(req.cancel)));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  }
  if (options_.onSocket) {
    set(curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, bindSocket));
    set(curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, const_cast<std::function<bool(intptr_t)>*>(&options_.onSocket)));
  }
  // A redirect's headers go by only when curl is to follow it; otherwise they are the answer.
  HeaderWatch watch{.follows = options_.followRedirects};
  if (req.headersOnly) {
    // A proxy's answer to CONNECT is not the site's response.
    set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, watchHeaders));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch));
  }
  BodySink sink{.body = req.readBody && !req.headersOnly ? &resp.body : nullptr, .limit = options_.maxBodyBytes};
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, takeBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink));

  base::Result<HttpResponse> result;
  if (!built) {
    result = base::Fail(base::ErrorKind::Generic, failText(req, "cannot build the request"));
  } else {
    const CURLcode code = curl_easy_perform(h);
    auto redirect = [&] {
      char* to = nullptr;
      if (!options_.followRedirects && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to != nullptr) {
        resp.redirect = to;
      }
    };
    if (watch.done && code == CURLE_WRITE_ERROR) {  // ended by watchHeaders
      resp.status = watch.status;
      // Ended at the blank line, before curl works out where the redirect points.
      if (!options_.followRedirects && watch.location && watch.status >= 300 && watch.status < 400) {
        resp.redirect = resolveAgainst(req.url, watch.target);
      }
      result = std::move(resp);
    } else if (code == CURLE_WRITE_ERROR && sink.overLimit && req.readBody) {
      result = base::Fail(base::ErrorKind::IO, failText(req, ("reply body over " + std::to_string(options_.maxBodyBytes) +
                                                              " bytes").c_str()));
    } else if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.overLimit)) {
      result = base::Fail(base::ErrorKind::IO,
                          failText(req, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code)));
    } else {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      resp.status = static_cast<int>(status);
      redirect();
      result = std::move(resp);
    }
  }
  // The header list dies with this call, so the handle must not point at it any more.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
  if (options_.keepAlive && req.address.empty()) {
    pool_->Give(h);
  } else {
    curl_easy_cleanup(h);
  }
  return result;
}

base::Result<HttpResponse> HttpClient::Get(const std::string& url, HttpHeaders headers, bool readBody) {
  HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  req.readBody = readBody;
  return Do(req);
}

base::Result<HttpResponse> HttpClient::Post(const std::string& url, std::string contentType, std::string body,
                                            HttpHeaders headers) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", std::move(contentType));
  for (auto& h : headers) req.headers.push_back(std::move(h));
  req.body = std::move(body);
  return Do(req);
}

}  // namespace net
