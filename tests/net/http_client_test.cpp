#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/tcp.h"
#include "support/loopback_http_server.h"
#include "support/loopback_proxy.h"
#include "support/must.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using net::HttpClient;
using net::HttpClientOptions;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::LoopbackProxy;
using testing_support::ScopedEnv;

// Options for a client without a proxy. The five-second limit keeps a stuck exchange from holding
// up the test run.
HttpClientOptions direct(bool keepAlive = false) {
  return {.proxy = std::nullopt, .keepAlive = keepAlive, .timeout = 5s};
}

TEST(HttpClient, FinalStatusWithBodyOnlyWhenAsked) {
  LoopbackHttpServer server;
  HttpClient client(direct());
  // 404 and 500 must come back as responses and not as errors. 204 has no body by definition, so
  // its reply is set up empty.
  for (int status : {200, 204, 404, 500}) {
    server.SetReply(HttpReply::Status(status, status == 204 ? "" : "payload"));
    auto discarded = client.Get(server.URL("/x"));
    ASSERT_TRUE(discarded) << discarded.error().Message();
    EXPECT_EQ(discarded->status, status);
    EXPECT_EQ(discarded->body, "");
    auto read = client.Get(server.URL("/x"), {}, true);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body, status == 204 ? "" : "payload");
  }
}

TEST(HttpClient, PostSendsBodyAndHeadersAtOnce) {
  LoopbackHttpServer server;
  HttpClient client(direct());
  const std::string body(9000, 'b');  // large enough that a client might wait for "100 Continue"
  auto resp = client.Post(server.URL("/api/report"), "application/json", body, {{"X-Report-Token", "t"}});
  ASSERT_TRUE(resp) << resp.error().Message();
  const auto req = server.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/report");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Report-Token"), "t");
  // libcurl can add "Expect: 100-continue" to a large POST and hold the body back until the server
  // answers or a wait runs out.
  EXPECT_FALSE(req.HasHeader("Expect"));
}

TEST(HttpClient, KeepAliveReusesOneConnectionOffOpensOneEach) {
  for (bool keepAlive : {true, false}) {
    // A new server for each mode starts the connection count from zero.
    LoopbackHttpServer server;
    HttpClient client(direct(keepAlive));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Get(server.URL("/")));
    EXPECT_EQ(server.Connections(), keepAlive ? 1 : 3);
    for (const auto& req : server.Requests()) {
      // Compares two truth values: with keep-alive off each request must say "close", and with it
      // on none may.
      EXPECT_EQ(req.Header("Connection") == "close", !keepAlive);
    }
  }
}

TEST(HttpClient, FollowsTenRedirectsNotEleven) {
  LoopbackHttpServer server;
  server.SetHandler([&](const testing_support::HttpRequestRecord& req) {
    // The number after "/r/" is how many redirects are still to come, so "/r/10" takes ten hops to
    // reach "/r/0". "/r/11" would need an eleventh, and the client must then report an error and
    // not hand back the last 302.
    const int left = std::stoi(req.target.substr(3));
    if (left == 0) return HttpReply::Status(200, "end");
    return HttpReply::Redirect(302, server.URL("/r/" + std::to_string(left - 1)));
  });
  HttpClient client(direct());
  auto ten = client.Get(server.URL("/r/10"), {}, true);
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "end");
  EXPECT_FALSE(client.Get(server.URL("/r/11")));
}

TEST(HttpClient, WithoutFollowingARedirectItsStatusIsTheResponse) {
  LoopbackHttpServer server, elsewhere;
  // A 307 keeps the method and body, so a client that followed it would repeat the POST at the
  // second server, whose request count would show it.
  server.SetReply(HttpReply::Redirect(307, elsewhere.URL("/taken")));
  HttpClientOptions o = direct();
  o.followRedirects = false;
  HttpClient client(o);
  auto resp = client.Post(server.URL("/post"), "application/json", "{}", {{"X-Secret", "s"}});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 307);
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

// Where an unfollowed redirect points, relative targets made absolute, headers-only or not; a
// response that is no redirect, or one that was followed, names none.
TEST(HttpClient, AnUnfollowedRedirectNamesItsTarget) {
  LoopbackHttpServer server;
  struct Case {
    HttpReply reply;
    bool follow, headersOnly;
    std::string want;
  };
  const Case cases[] = {
      {HttpReply::Redirect(302, "http://10.1.0.1/login?a=1"), false, false, "http://10.1.0.1/login?a=1"},
      {HttpReply::Redirect(302, "http://10.1.0.1/login?a=1"), false, true, "http://10.1.0.1/login?a=1"},
      {HttpReply::Redirect(301, "/portal"), false, true, server.URL("/portal")},
      {HttpReply::Status(200, "<html>sign in</html>"), false, true, ""},
      {HttpReply::Status(204), false, true, ""},
  };
  for (const Case& c : cases) {
    server.SetReply(c.reply);
    HttpClientOptions o = direct();
    o.followRedirects = c.follow;
    HttpClient client(o);
    net::HttpRequest req;
    req.url = server.URL("/generate_204");
    req.headersOnly = c.headersOnly;
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->redirect, c.want) << c.reply.status;
  }
}

// Every socket of a request passes through onSocket before it connects; a refusal fails the
// request without a byte sent.
TEST(HttpClient, OnSocketSeesEverySocketAndCanRefuseIt) {
  LoopbackHttpServer server;
  server.SetReply(HttpReply::Status(204));
  for (const bool allow : {true, false}) {
    std::atomic<int> seen{0};
    HttpClientOptions o = direct();
    o.onSocket = [&](intptr_t socket) {
      EXPECT_GE(socket, 0);
      ++seen;
      return allow;
    };
    HttpClient client(o);
    const size_t before = server.RequestCount();
    auto resp = client.Get(server.URL("/generate_204"));
    EXPECT_EQ(seen.load(), 1);
    EXPECT_EQ(resp.has_value(), allow);
    EXPECT_EQ(server.RequestCount() - before, allow ? 1u : 0u);
  }
}

// A body beyond the limit: one that is read makes the exchange fail, one that is discarded is
// read no further and its status stands. Within the limit both are whole.
TEST(HttpClient, ReplyBodiesAreCapped) {
  LoopbackHttpServer server;
  // Four times the 64 KiB limit set below, which the error message gives as 65536 bytes.
  const std::string big(256 * 1024, 'x');
  for (bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "keep-alive" : "one connection each");
    HttpClientOptions o = direct(keepAlive);
    o.maxBodyBytes = 64 * 1024;
    HttpClient client(o);
    server.SetReply(HttpReply::Status(200, big));
    auto read = client.Get(server.URL("/big"), {}, true);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Message().find("reply body over 65536 bytes"), std::string::npos) << read.error().Message();
    // Uses the same client again, so this also shows that an exchange which failed on the limit
    // leaves the client usable.
    auto discarded = client.Get(server.URL("/big"));
    ASSERT_TRUE(discarded) << discarded.error().Message();
    EXPECT_EQ(discarded->status, 200);
    // Exactly 65536 bytes, to pin down that the limit itself is still allowed.
    server.SetReply(HttpReply::Status(200, big.substr(0, 64 * 1024)));
    auto fits = client.Get(server.URL("/fits"), {}, true);
    ASSERT_TRUE(fits) << fits.error().Message();
    EXPECT_EQ(fits->body.size(), 64u * 1024);
  }
}

TEST(HttpClient, ThroughProxyWithBasicCredentials) {
  LoopbackHttpServer origin;
  // The password contains "@" and ":", which are separators in a URL and in Basic credentials.
  // Basic joins the two parts as "u:p@ss:word", and just the first colon divides them.
  LoopbackProxy proxy("u", "p@ss:word");
  origin.SetReply(HttpReply::Status(204));
  HttpClient client({.proxy = net::HttpProxy{proxy.URL(), "u", "p@ss:word"}, .timeout = 5s});
  auto resp = client.Post(origin.URL("/report"), "application/json", "{}");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 204);
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_TRUE(proxy.Requests()[0].authorized);
  // A proxy is sent the whole URL as the request target, while the origin server sees the path
  // alone.
  EXPECT_EQ(proxy.Requests()[0].request.target, origin.URL("/report"));
  ASSERT_EQ(origin.RequestCount(), 1u);
  EXPECT_EQ(origin.Requests()[0].target, "/report");
  EXPECT_EQ(origin.Requests()[0].body, "{}");

  HttpClient wrong({.proxy = net::HttpProxy{proxy.URL(), "u", "bad"}, .timeout = 5s});
  auto denied = wrong.Get(origin.URL("/report"));
  // The proxy's refusal is a response with status 407, not a transport error. The origin's count
  // stays at one because the refused request was not passed on.
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 407);
  EXPECT_EQ(origin.RequestCount(), 1u);
}

TEST(HttpClient, NoProxyWhateverTheEnvironmentSays) {
  LoopbackHttpServer origin;
  LoopbackProxy proxy("u", "p");
  ScopedEnv a("http_proxy", proxy.URL());
  ScopedEnv b("HTTP_PROXY", proxy.URL());
  ScopedEnv c("ALL_PROXY", proxy.URL());
  ScopedEnv d("all_proxy", proxy.URL());
  // An inherited exclusion list that covers loopback would itself keep the client off the proxy,
  // and a count of zero would then prove nothing.
  ScopedEnv e("NO_PROXY", std::nullopt);
  ScopedEnv f("no_proxy", std::nullopt);
  HttpClient client(direct());
  auto resp = client.Get(origin.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(origin.RequestCount(), 1u);
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

// Through the given proxy means through it, and no proxy means none, whatever the environment's
// proxy variables say (libcurl reads them unless told otherwise).
TEST(HttpClient, EnvironmentProxyVariablesChangeNeitherMode) {
  LoopbackHttpServer origin;
  LoopbackProxy given("u", "p");
  LoopbackProxy stray("x", "y");
  // The variables pull against both clients: "*" tells libcurl to use no proxy for any host, which
  // would undo the given one, while the stray proxy's URL would draw in the client that has none.
  ScopedEnv a("NO_PROXY", "*");
  ScopedEnv b("no_proxy", "*");
  ScopedEnv c("http_proxy", stray.URL());
  ScopedEnv d("ALL_PROXY", stray.URL());
  HttpClient through({.proxy = net::HttpProxy{given.URL(), "u", "p"}, .timeout = 5s});
  auto proxied = through.Get(origin.URL("/via-proxy"));
  ASSERT_TRUE(proxied) << proxied.error().Message();
  EXPECT_EQ(given.RequestCount(), 1u);
  HttpClient none(direct());
  auto plain = none.Get(origin.URL("/direct"));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(stray.RequestCount(), 0u);
  EXPECT_EQ(given.RequestCount(), 1u);
  // Both requests arrive here, one through the given proxy and one directly.
  ASSERT_EQ(origin.RequestCount(), 2u);
}

TEST(HttpClient, ClosingTheCancelSignalAbandonsAnExchange) {
  LoopbackHttpServer server;
  server.SetReply(HttpReply::Never());
  // Long enough that the time limit does not end the exchange before the signal does.
  HttpClient client({.timeout = 60s});
  base::StopSignal cancel;
  net::HttpRequest req;
  req.url = server.URL("/");
  req.cancel = &cancel;
  std::thread closer([&] {
    // Waiting until the server has the request makes the signal close in the middle of an exchange
    // and not before it starts.
    server.WaitForRequests(1);
    cancel.Close();
  });
  auto resp = client.Do(req);
  // The thread uses server and cancel, so it has to finish before they go out of scope, and
  // destroying a std::thread that was not joined ends the program.
  closer.join();
  EXPECT_FALSE(resp);
}

TEST(HttpClient, TimeLimitEndsASilentExchange) {
  LoopbackHttpServer server;
  server.SetReply(HttpReply::Never());
  HttpClient client({.timeout = 300ms});
  auto resp = client.Get(server.URL("/"));
  ASSERT_FALSE(resp);
  // The error names the URL, so a message on its own tells which request ran out of time.
  EXPECT_NE(resp.error().Message().find(server.URL("/")), std::string::npos);
}

// A headers-only exchange ends at the final response's headers, after redirects, directly and
// through a proxy, however long the body would take; the time limit still covers the headers.
TEST(HttpClient, HeadersOnlyEndsAtTheFinalHeaders) {
  LoopbackHttpServer site;
  LoopbackProxy proxy("u", "p");
  site.SetHandler([&](const testing_support::HttpRequestRecord& req) {
    if (req.target == "/moved") return HttpReply::Redirect(302, site.URL("/endless-404"));
    if (req.target == "/endless-404") return HttpReply::Endless(404);
    if (req.target == "/silent") return HttpReply::Never();
    return HttpReply::Endless(200);
  });
  // Within this test the name hides the function direct() above. Reading an endless body would run
  // into the two-second limit and fail, so a response shows that the client stopped at the
  // headers.
  const HttpClientOptions direct{.timeout = 2s};
  const HttpClientOptions proxied{.proxy = net::HttpProxy{proxy.URL(), "u", "p"}, .timeout = 2s};
  struct Case {
    const char* name;
    HttpClientOptions options;
    std::string path;
    int wantStatus;  // 0: an error
  };
  const Case cases[] = {
      {"endless body", direct, "/endless", 200},
      {"redirect to an endless body", direct, "/moved", 404},
      {"endless body through a proxy", proxied, "/endless", 200},
      {"headers never come", direct, "/silent", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.options);
    net::HttpRequest req;
    req.url = site.URL(c.path);
    req.headersOnly = true;
    auto resp = client.Do(req);
    if (c.wantStatus == 0) {
      EXPECT_FALSE(resp);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.wantStatus);
    EXPECT_EQ(resp->body, "");
  }
}

TEST(HttpClient, TransportFailuresAreErrors) {
  HttpClient client(direct());
  // Nothing is expected to listen on a port that was just found free, so the last URL fails on
  // connecting.
  const int port = testing_support::Must(net::FreePort());
  for (const std::string& url : {std::string(""), std::string("not a url"), std::string("ftp://127.0.0.1/x"),
                                 "http://127.0.0.1:" + std::to_string(port) + "/"}) {
    EXPECT_FALSE(client.Get(url)) << url;
  }
}

TEST(HttpClient, SafeFromSeveralThreads) {
  LoopbackHttpServer server;
  server.SetReply(HttpReply::Status(200, "ok"));
  HttpClient client(direct(true));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto resp = client.Get(server.URL("/"), {}, true);
        // The threads just count, and the total is checked after they are joined: 8 threads with
        // 10 requests each make 80.
        if (resp && resp->status == 200 && resp->body == "ok") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  // With keep-alive, eight threads need at most one connection each. Fewer is fine, as connections
  // may be shared over time, but without reuse there would be 80.
  EXPECT_LE(server.Connections(), 8);
}

}  // namespace
