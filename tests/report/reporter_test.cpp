#include "report/reporter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/files.h"
#include "net/tcp.h"
#include "support/loopback_http_server.h"
#include "support/loopback_proxy.h"
#include "support/loopback_socket.h"
#include "support/must.h"
#include "support/sandbox.h"
#include "support/thread_count.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::LoopbackProxy;
using testing_support::Must;

const std::string kToken = "Ab3_-Zk9Qw0eRt5yUi8oPl1aSd2fGh4jKl6zXc7vBnM";

class ReporterTest : public testing::Test {
 protected:
  void SetUp() override {
    r = report::Reporter::Create();
    r->Dir = box / "reports";
    r->Platform = "windows";
    r->ClientVersion = "1.1.1";
    r->CoreVersion = "1.14.3-halvarn.1";
    r->OSVersion = "Windows 10.0.19045";
    r->InstallID = "0b5e6f10-1111-4222-8333-444455556666";
    r->serverEndpoint = server.URL("/api/report");
    r->tunnelEndpoint = tunnel.URL("/report");
    r->reportToken = "";
    r->requestTimeout = 3s;
    r->clock = clock;
    server.SetReply(HttpReply::Status(204));
    tunnel.SetReply(HttpReply::Status(204));
  }
  void TearDown() override {
    if (r) {
      EXPECT_TRUE(r->WaitIdle(30s));
    }
  }

  std::vector<std::string> files() const {
    auto names = base::ListDir(r->Dir, ".json");
    return names ? *names : std::vector<std::string>{};
  }
  std::string readQueued(const std::string& name) const {
    return Must(base::ReadFile(base::JoinPath(r->Dir, name)), "reading queue file " + name);
  }
  // Accepts every report into the queue while nothing can be delivered.
  void cutDelivery() { r->serverEndpoint = ""; }

  testing_support::Sandbox box;
  LoopbackHttpServer server;  // the report server, reached directly
  LoopbackHttpServer tunnel;  // the collector behind the tunnel
  LoopbackProxy proxy{"ruser", "rpass"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<report::Reporter> r;
};

TEST_F(ReporterTest, EnqueueNowIsOnDiskBeforeItReturns) {
  r->SetSecrets({"SECRETPW99"});
  r->EnqueueNow("crash", "panic: proxy password SECRETPW99 at 203.0.113.7");
  const std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(names[0], "\\d{19}-[0-9a-f]{8}\\.json")) << names[0];
  EXPECT_EQ(base::FileMode(base::JoinPath(r->Dir, names[0])), 0600);

  const std::string body = readQueued(names[0]);
  EXPECT_EQ(body.find('\n'), std::string::npos);  // compact, no final line break
  EXPECT_EQ(body.find("\": "), std::string::npos);
  EXPECT_NE(body.find("\\u003credacted\\u003e"), std::string::npos);
  const auto doc = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "platform", "client_version", "error_type", "detail",
                                            "core_version", "os_version", "install_id"}));
  EXPECT_TRUE(RE2::FullMatch(doc["ts"].get<std::string>(), "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"));
  EXPECT_EQ(doc["platform"], "windows");
  EXPECT_EQ(doc["error_type"], "crash");
  EXPECT_EQ(doc["detail"], "panic: proxy password <redacted> at 203.0.x.x");
  EXPECT_EQ(doc["install_id"], "0b5e6f10-1111-4222-8333-444455556666");
  EXPECT_EQ(server.RequestCount(), 0u);  // queued, not sent

  r->EnqueueNow("crash", "again");
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(ReporterTest, BuildAppendsScrubbedTail) {
  r->SetSecrets({"APISECRET1"});
  r->Tail = [] { return std::vector<std::string>{"probe: core ok", "ERROR token=abc APISECRET1"}; };
  const report::Report rep = r->Build("connect_fail", "dial APISECRET1 failed");
  EXPECT_EQ(rep.ErrorType, "connect_fail");
  EXPECT_EQ(rep.Detail,
            "dial <redacted> failed\n--- 最近日志 ---\nprobe: core ok\nERROR token=<redacted> <redacted>");
  EXPECT_EQ(rep.CoreVersion, "1.14.3-halvarn.1");
  EXPECT_EQ(r->Build("made_up", "x").ErrorType, "other");
}

// Start-up keeps the stored server, its name and its addresses for every report: a run's list
// replaces only the run's secrets, and the address comes from the system's resolver.
TEST_F(ReporterTest, KeptSecretsCoverEveryReportAndOutliveTheRunsList) {
  r->KeepSecrets({"vpn.example.net", "www.example.com"});
  r->KeepAddressesOf("localhost");
  r->SetSecrets({"RUNPASS99"});
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return r->Build("connect_fail", "dial tcp 127.0.0.1:443").Detail == "dial tcp <redacted>:443"; }))
      << "the server's address is scrubbed whole";
  EXPECT_EQ(r->Build("routing_fail", "dns: lookup failed for vpn.example.net; sni www.example.com; RUNPASS99").Detail,
            "dns: lookup failed for <redacted>; sni <redacted>; <redacted>");
  r->SetSecrets({});
  EXPECT_EQ(r->Build("other", "vpn.example.net RUNPASS99").Detail, "<redacted> RUNPASS99");
}

TEST_F(ReporterTest, CooldownPerTypeText) {
  cutDelivery();
  r->Report("crash", "one");
  r->Report("crash", "two");  // within the cooldown: dropped
  r->Report("routing_fail", "three");
  ASSERT_TRUE(r->WaitIdle(30s));
  EXPECT_EQ(files().size(), 2u);

  clock->Advance(59999ms);
  r->Report("crash", "four");
  ASSERT_TRUE(r->WaitIdle(30s));
  EXPECT_EQ(files().size(), 2u);

  clock->Advance(1ms);
  r->Report("crash", "five");
  ASSERT_TRUE(r->WaitIdle(30s));
  EXPECT_EQ(files().size(), 3u);
}

TEST_F(ReporterTest, UnknownTypesFileAsOtherWithTheirOwnCooldowns) {
  cutDelivery();
  r->Report("weird_one", "a");
  r->Report("weird_two", "b");
  ASSERT_TRUE(r->WaitIdle(30s));
  const std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& n : names) {
    EXPECT_EQ(nlohmann::json::parse(readQueued(n))["error_type"], "other");
  }
}

TEST_F(ReporterTest, ConsentOffWritesSendsAndRemembersNothing) {
  bool consent = true;
  r->Enabled = [&] { return consent; };
  r->EnqueueNow("crash", "queued while allowed");
  ASSERT_EQ(files().size(), 1u);

  consent = false;
  r->Report("crash", "a");
  r->EnqueueNow("other", "b");
  r->Flush();
  ASSERT_TRUE(r->WaitIdle(30s));
  EXPECT_EQ(files().size(), 1u);
  EXPECT_EQ(server.RequestCount(), 0u);

  // No cooldown was recorded while off, so the same type goes through at once.
  consent = true;
  r->Report("crash", "c");
  ASSERT_TRUE(r->WaitIdle(30s));
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_TRUE(files().empty());
}

TEST_F(ReporterTest, FiftyFirstFileDeletesTheOldest) {
  for (int i = 0; i < 50; ++i) r->EnqueueNow("crash", "n" + std::to_string(i));
  const std::vector<std::string> before = files();
  ASSERT_EQ(before.size(), 50u);
  r->EnqueueNow("crash", "n50");
  const std::vector<std::string> after = files();
  ASSERT_EQ(after.size(), 50u);
  EXPECT_EQ(std::vector<std::string>(before.begin() + 1, before.end()),
            std::vector<std::string>(after.begin(), after.end() - 1));
  EXPECT_NE(readQueued(after.back()).find("\"detail\":\"n50\""), std::string::npos);
}

TEST_F(ReporterTest, TwelveFilesMeetTheSendLimit) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) r->EnqueueNow("crash", "n" + std::to_string(i));
  for (const std::string& n : files()) bodies.push_back(readQueued(n));

  r->Flush();
  ASSERT_EQ(server.RequestCount(), 10u);
  EXPECT_EQ(files().size(), 2u);
  r->Flush();  // still inside the window
  EXPECT_EQ(server.RequestCount(), 10u);

  clock->Advance(60s);
  r->Flush();
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 12u);
  EXPECT_TRUE(files().empty());
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(reqs[i].body, bodies[i]) << "oldest first";
}

TEST_F(ReporterTest, ConcurrentPassesShareTheLimit) {
  for (int i = 0; i < 12; ++i) r->EnqueueNow("crash", "n" + std::to_string(i));
  std::thread other([&] { r->Flush(); });
  r->Flush();
  other.join();
  // Ten attempts in all. One counts even when the other pass deleted its file first, but each
  // deleted file was sent at least once, so at least half of them are sends.
  EXPECT_GE(server.RequestCount(), 5u);
  EXPECT_LE(server.RequestCount(), 10u);
  clock->Advance(60s);
  r->Flush();
  EXPECT_TRUE(files().empty());
}

TEST_F(ReporterTest, DownCollectorEndsThePassAndCountsTheAttempt) {
  server.SetReply(HttpReply::Status(500));
  for (int i = 0; i < 3; ++i) r->EnqueueNow("crash", "n" + std::to_string(i));
  for (int pass = 1; pass <= 10; ++pass) {
    r->Flush();
    EXPECT_EQ(server.RequestCount(), static_cast<size_t>(pass));
  }
  r->Flush();
  EXPECT_EQ(server.RequestCount(), 10u);
  EXPECT_EQ(files().size(), 3u);
}

TEST_F(ReporterTest, UnreadableQueueEntryIsSkipped) {
  // A folder named like a queue file cannot be read as one.
  ASSERT_TRUE(base::MakeDirs(base::JoinPath(r->Dir, "0000000000000000000-00000000.json")));
  r->EnqueueNow("crash", "real");
  r->Flush();
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_NE(server.Requests()[0].body.find("\"detail\":\"real\""), std::string::npos);
}

TEST_F(ReporterTest, PassesNeverSendAHalfWrittenReport) {
  r->sendLimit = 1000;
  constexpr int kReports = 40;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < kReports; ++i) r->EnqueueNow("crash", std::string(7000, 'a' + i % 26));
    writing = false;
  });
  while (writing) r->Flush();
  writer.join();
  r->Flush();
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kReports));
  for (const auto& req : reqs) {
    const auto doc = nlohmann::json::parse(req.body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << req.body.size() << " bytes";
    EXPECT_EQ(doc["detail"].get<std::string>().size(), 4096u);
  }
}

// The worker, the timer loop and a caller may all start a pass at once; each file goes out once.
TEST_F(ReporterTest, PassesSideBySideSendEachFileOnce) {
  r->sendLimit = 1000;
  constexpr int kReports = 30;
  for (int i = 0; i < kReports; ++i) r->EnqueueNow("crash", "report " + std::to_string(i));
  std::vector<std::thread> passes;
  for (int i = 0; i < 4; ++i) passes.emplace_back([&] { r->Flush(); });
  for (auto& t : passes) t.join();
  std::set<std::string> details;
  for (const auto& req : server.Requests()) details.insert(nlohmann::json::parse(req.body)["detail"]);
  EXPECT_EQ(details.size(), static_cast<size_t>(kReports));
  EXPECT_EQ(server.RequestCount(), static_cast<size_t>(kReports)) << "a file was sent twice";
  EXPECT_TRUE(files().empty());
}

TEST_F(ReporterTest, TunnelFirstThroughAuthenticatedProxy) {
  r->SetTunnel(proxy.Port(), "ruser", "rpass");
  r->EnqueueNow("connect_fail", "x");
  ASSERT_EQ(files().size(), 1u);
  const std::string body = readQueued(files()[0]);
  r->Flush();

  ASSERT_EQ(proxy.RequestCount(), 1u);
  const auto via = proxy.Requests()[0];
  EXPECT_TRUE(via.authorized);
  EXPECT_EQ(via.request.target, tunnel.URL("/report"));  // absolute form
  EXPECT_EQ(via.request.Header("Proxy-Authorization"), "Basic cnVzZXI6cnBhc3M=");

  ASSERT_EQ(tunnel.RequestCount(), 1u);
  const auto got = tunnel.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/report");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_TRUE(files().empty());
}

struct FallbackCase {
  const char* name;
  std::function<void(LoopbackHttpServer&, report::Reporter&, int proxyPort)> breakTunnel;
};

// Names the case in test listings.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class TunnelFallback : public ReporterTest, public testing::WithParamInterface<FallbackCase> {};

TEST_P(TunnelFallback, SameBodyGoesDirect) {
  r->requestTimeout = 1s;
  r->SetTunnel(proxy.Port(), "ruser", "rpass");
  GetParam().breakTunnel(tunnel, *r, proxy.Port());
  r->EnqueueNow("connect_fail", "x");
  ASSERT_EQ(files().size(), 1u);
  const std::string body = readQueued(files()[0]);
  r->Flush();
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].body, body);
  EXPECT_EQ(server.Requests()[0].target, "/api/report");
  EXPECT_TRUE(files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Legs, TunnelFallback,
    testing::Values(
        FallbackCase{"collector500", [](LoopbackHttpServer& t, report::Reporter&,
                                        int) { t.SetReply(HttpReply::Status(500)); }},
        FallbackCase{"collectorNeverAnswers",
                     [](LoopbackHttpServer& t, report::Reporter&, int) { t.SetReply(HttpReply::Never()); }},
        FallbackCase{"collectorUnreachable",
                     [](LoopbackHttpServer&, report::Reporter& rep, int) {
                       rep.tunnelEndpoint =
                           "http://127.0.0.1:" + std::to_string(Must(net::FreePort())) + "/report";
                     }},
        FallbackCase{"proxyRejectsCredentials", [](LoopbackHttpServer&, report::Reporter& rep,
                                                   int port) { rep.SetTunnel(port, "ruser", "wrong"); }},
        FallbackCase{"proxyGone", [](LoopbackHttpServer&, report::Reporter& rep,
                                     int) { rep.SetTunnel(Must(net::FreePort()), "ruser", "rpass"); }}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

TEST_F(ReporterTest, WithoutTunnelOnlyTheServer) {
  r->SetTunnel(proxy.Port(), "ruser", "rpass");
  r->SetTunnel(0, "", "");
  r->EnqueueNow("crash", "x");
  r->Flush();
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(proxy.RequestCount(), 0u);
  EXPECT_EQ(tunnel.RequestCount(), 0u);
}

// The token belongs to the report server and travels only to it over HTTPS: neither the
// collector behind the tunnel nor a plain-HTTP server sees it.
TEST_F(ReporterTest, TokenNeverGoesToTheTunnelOrOverPlainHTTP) {
  r->reportToken = kToken;
  r->SetTunnel(proxy.Port(), "ruser", "rpass");
  tunnel.SetReply(HttpReply::Status(500));
  r->EnqueueNow("crash", "y");
  r->Flush();
  ASSERT_EQ(tunnel.RequestCount(), 1u);
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_FALSE(tunnel.Requests()[0].HasHeader("X-Report-Token"));
  EXPECT_FALSE(server.Requests()[0].HasHeader("X-Report-Token"));
  EXPECT_TRUE(files().empty()) << "delivered all the same";
}

// A collector that redirects does not get the report to someone else: the redirect is not
// followed on either leg, its target hears nothing, and the report stays queued.
TEST_F(ReporterTest, RedirectsAreNotFollowed) {
  LoopbackHttpServer elsewhere;
  elsewhere.SetReply(HttpReply::Status(204));
  r->reportToken = kToken;
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    r->SetTunnel(proxy.Port(), "ruser", "rpass");
    tunnel.SetReply(HttpReply::Redirect(status, elsewhere.URL("/report")));
    server.SetReply(HttpReply::Redirect(status, elsewhere.URL("/api/report")));
    r->EnqueueNow("crash", "x");
    r->Flush();
    EXPECT_EQ(elsewhere.RequestCount(), 0u);
    ASSERT_EQ(files().size(), 1u) << "a redirect is not a delivery";
    ASSERT_TRUE(base::RemoveFile(base::JoinPath(r->Dir, files()[0])));
  }
  EXPECT_GE(tunnel.RequestCount(), 4u);
  EXPECT_GE(server.RequestCount(), 4u);
}

TEST_F(ReporterTest, EmptyServerURLFailsTheDirectLeg) {
  r->serverEndpoint = "";
  r->EnqueueNow("crash", "x");
  r->Flush();
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(ReporterTest, ReportDeliversInTheBackground) {
  r->Report("crash", "boom");
  ASSERT_TRUE(r->WaitIdle(30s));
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_NE(server.Requests()[0].body.find("\"detail\":\"boom\""), std::string::npos);
  EXPECT_TRUE(files().empty());
}

// A burst of reports of distinct types passes every cooldown. The reporter's one worker takes
// them all: no thread is started per report, and the queue ends with the newest queueLimit.
TEST_F(ReporterTest, BurstOfDistinctTypesIsWrittenByOneWorker) {
  cutDelivery();
  const int before = testing_support::ThreadCount();
  ASSERT_GT(before, 0);
  int most = before;
  for (int i = 0; i < 1000; ++i) {
    r->Report("burst_" + std::to_string(i), "n" + std::to_string(i));
    if (i % 25 == 0) most = std::max(most, testing_support::ThreadCount());
  }
  most = std::max(most, testing_support::ThreadCount());
  ASSERT_TRUE(r->WaitIdle(60s));
  EXPECT_EQ(most, before) << "threads were started for the burst";

  std::set<std::string> details;
  for (const std::string& name : files()) {
    details.insert(nlohmann::json::parse(readQueued(name))["detail"].get<std::string>());
  }
  std::set<std::string> newest;
  for (int i = 950; i < 1000; ++i) newest.insert("n" + std::to_string(i));
  EXPECT_EQ(details, newest);
}

// Destroying the reporter ends its worker before the destructor returns, even in the middle of a
// request; reports that were accepted and still waited are written to the queue, not lost.
TEST_F(ReporterTest, DestroyingTheReporterEndsItsWorkerAndKeepsWhatWaited) {
  int port = 0;
  const testing_support::sock::Handle silent = testing_support::sock::ListenLoopback(port);
  ASSERT_NE(silent, testing_support::sock::kInvalid);
  r->serverEndpoint = "http://127.0.0.1:" + std::to_string(port) + "/api/report";
  r->requestTimeout = 2s;
  const std::string dir = r->Dir;
  const int withWorker = testing_support::ThreadCount();

  r->Report("crash", "first");
  // The worker is inside its request once the connection waits at the silent listener.
  EXPECT_EQ(testing_support::sock::WaitReadable(silent, 30000), 1);
  r->Report("routing_fail", "second");
  r->Report("connect_fail", "third");
  r.reset();
  EXPECT_EQ(testing_support::ThreadCount(), withWorker - 1);
  testing_support::sock::Close(silent);

  auto names = base::ListDir(dir, ".json");
  ASSERT_TRUE(names) << names.error().Message();
  std::set<std::string> details;
  for (const std::string& name : *names) {
    details.insert(nlohmann::json::parse(Must(base::ReadFile(base::JoinPath(dir, name))))["detail"]);
  }
  EXPECT_EQ(details, (std::set<std::string>{"first", "second", "third"}));
}

TEST_F(ReporterTest, LoopPassesUntilStopped) {
  r->passInterval = 20ms;
  r->EnqueueNow("crash", "x");
  base::StopSignal stop;
  auto done = std::async(std::launch::async, [&] { r->Loop(stop); });
  EXPECT_TRUE(server.WaitForRequests(1));
  EXPECT_TRUE(testing_support::WaitFor([&] { return files().empty(); }));
  stop.Close();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

// Closing the stop signal also ends a pass in progress: its request is abandoned, so whoever waits
// for the loop (the tray, as the client quits) does not wait the request out. The report stays
// queued for the next run.
TEST_F(ReporterTest, StoppingTheLoopAbandonsTheRequestInProgress) {
  int port = 0;
  const testing_support::sock::Handle silent = testing_support::sock::ListenLoopback(port);
  ASSERT_NE(silent, testing_support::sock::kInvalid);
  r->serverEndpoint = "http://127.0.0.1:" + std::to_string(port) + "/api/report";
  r->requestTimeout = 10min;
  r->passInterval = 20ms;
  r->EnqueueNow("crash", "x");
  base::StopSignal stop;
  auto done = std::async(std::launch::async, [&] { r->Loop(stop); });
  // The pass is inside its request once the connection waits at the silent listener.
  EXPECT_EQ(testing_support::sock::WaitReadable(silent, 30000), 1);
  stop.Close();
  const bool ended = done.wait_for(30s) == std::future_status::ready;
  testing_support::sock::Close(silent);  // ends the request, should the loop still be in it
  EXPECT_TRUE(ended);
  done.wait();
  EXPECT_EQ(files().size(), 1u);
}

}  // namespace
