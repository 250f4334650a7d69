// The route log fed with recorded replies of the core's API, the poller against a loopback API,
// and the route report's exact bytes.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "runner/route_log.h"
#include "runner/runner_world.h"
#include "support/loopback_http_server.h"
#include "support/wait_for.h"

namespace {

using namespace runner_test;
using runner::ClashConn;
using runner::DecodeConnections;
using runner::RouteLog;
using testing_support::HttpReply;

// One connection as the core's API writes it.
nlohmann::json conn(const std::string& id, const std::string& host, const std::string& ip,
                    nlohmann::json chains, const std::string& rule = "final") {
  // Braces with names become an array, so {"direct", "x"} gives ["direct","x"], but a bare {}
  // default-constructs the JSON value and the reply then carries "chains":null.
  return {{"id", id},
          {"metadata",
           {{"network", "tcp"}, {"type", "tun/tun-in"}, {"sourceIP", "172.19.0.1"}, {"destinationIP", ip},
            {"sourcePort", "50123"}, {"destinationPort", "443"}, {"host", host}, {"processPath", ""}}},
          {"upload", 10},
          {"download", 20},
          {"start", "2026-12-15T10:00:00.000000000+08:00"},
          {"chains", chains},
          {"rule", rule}};
}

std::string reply(std::initializer_list<nlohmann::json> conns) {
  return nlohmann::json{{"downloadTotal", 1}, {"uploadTotal", 2}, {"connections", conns}, {"memory", 3}}.dump();
}

// A fatal assertion leaves only this helper: the test is marked failed, but the caller goes on
// with a log that never got this body.
void feed(RouteLog& log, const std::string& body) {
  auto conns = DecodeConnections(body);
  ASSERT_TRUE(conns) << body;
  log.add(*conns);
}

// One line per route, in the order Routes gives them, so comparing this text checks the order as
// well as the counts.
std::string rows(const RouteLog& log) {
  std::string out;
  for (const auto& r : log.Routes()) out += r.Via + " " + std::to_string(r.Count) + " " + r.Host + "\n";
  return out;
}

TEST(RouteLogDecode, ShapesThatDecodeAndShapesThatDoNot) {
  struct Case {
    std::string body;
    bool decodes;
    size_t conns;
  };
  // Absent and null values are accepted, even a null element, which still counts as a connection:
  // [null,{...}] gives 2. A value of the wrong type, such as a number for an id or an object for
  // the list, fails the whole reply, and so does text after the closing brace.
  const Case cases[] = {
      {reply({conn("a", "x.com", "", {"proxy"})}), true, 1},
      {"{\"connections\":[]}", true, 0},
      {"{\"message\":\"Unauthorized\"}", true, 0},                      // an error object: no list
      {"null", true, 0},                                                // nothing in it
      {"{\"connections\":null}", true, 0},                              // no list either
      {"{\"CONNECTIONS\":[{\"ID\":\"a\",\"Metadata\":{\"Host\":\"x\"}}]}", true, 1},  // names match without case
      {"{\"connections\":[null,{\"id\":\"b\",\"chains\":null}]}", true, 2},
      {"{\"connections\":[{\"id\":\"b\",\"extra\":{\"deep\":[1,{\"x\":null}]}}],\"memory\":{}}", true, 1},
      {"", false, 0},
      {"not json", false, 0},
      {"[]", false, 0},
      {"{\"connections\":{}}", false, 0},
      {"{\"connections\":[{\"id\":7}]}", false, 0},
      {"{\"connections\":[{\"chains\":\"proxy\"}]}", false, 0},
      {"{\"connections\":[{\"metadata\":{\"host\":1}}]}", false, 0},
      {"{\"connections\":[]} trailing", false, 0},
  };
  for (const Case& c : cases) {
    auto got = DecodeConnections(c.body);
    EXPECT_EQ(got.has_value(), c.decodes) << c.body;
    if (got) {
      EXPECT_EQ(got->size(), c.conns) << c.body;
    }
  }
  auto one = DecodeConnections(reply({conn("id-1", "www.example.com", "93.184.216.34", {"direct", "x"}, "r1")}));
  ASSERT_TRUE(one && one->size() == 1);
  const ClashConn& c = (*one)[0];
  EXPECT_EQ(c.ID, "id-1");
  EXPECT_EQ(c.Host, "www.example.com");
  EXPECT_EQ(c.DestinationIP, "93.184.216.34");
  EXPECT_EQ(c.Chains, (std::vector<std::string>{"direct", "x"}));
  EXPECT_EQ(c.Rule, "r1");
  // Invalid UTF-8 in a text is replaced rather than failing the reply.
  auto bad = DecodeConnections("{\"connections\":[{\"id\":\"a\",\"metadata\":{\"host\":\"x\xff.com\"}}]}");
  ASSERT_TRUE(bad && bad->size() == 1);
  // The lone byte FF comes out as the three bytes EF BF BD, the UTF-8 form of U+FFFD, and the text
  // on both sides of it is kept.
  EXPECT_EQ((*bad)[0].Host, "x\xEF\xBF\xBD.com");
}

TEST(RouteLog, CountsEachConnectionOncePerSiteAndRoute) {
  RouteLog log;
  // A connection held over many polls is counted once.
  for (int i = 0; i < 5; ++i) feed(log, reply({conn("a", "www.google.com", "142.250.1.1", {"proxy"})}));
  EXPECT_EQ(rows(log), "VPN 1 www.google.com\n");
  // The same site direct and through the VPN: two entries; no host: the address; neither: never.
  feed(log, reply({conn("a", "www.google.com", "142.250.1.1", {"proxy"}),
                   conn("b", "www.google.com", "142.250.1.1", {"direct"}),
                   conn("c", "", "1.2.3.4", {}),
                   conn("d", "", "", {"proxy"}),
                   conn("e", "weird.example", "", {"dns-out", "x"})}));
  const auto routes = log.Routes();
  // Connection "a" was counted above, so only b, c and e add rows: 1 + 3 = 4. The first name in
  // chains picks the route: proxy shows as VPN, direct as 直连, and dns-out as itself, with the x
  // after it ignored. Without chains the route is "?".
  ASSERT_EQ(routes.size(), 4u);
  std::map<std::string, std::string> via;
  for (const auto& r : routes) via[r.Host + "|" + r.Via] = r.Rule;
  EXPECT_TRUE(via.count("www.google.com|VPN"));
  EXPECT_TRUE(via.count("www.google.com|直连"));
  EXPECT_TRUE(via.count("1.2.3.4|?"));
  EXPECT_TRUE(via.count("weird.example|dns-out"));
  // "d" had no site: a later reply that names one does not count it.
  feed(log, reply({conn("d", "late.example", "", {"proxy"})}));
  // The last reply no longer lists a, b, c and e either. A connection that closes leaves its row
  // in place, so the total stays 4.
  EXPECT_EQ(log.Routes().size(), 4u);
}

TEST(RouteLog, AnEmptyReplyInBetweenForgetsOpenConnections) {
  RouteLog log;
  feed(log, reply({conn("a", "x.com", "", {"proxy"})}));
  feed(log, "{\"connections\":[]}");
  feed(log, reply({conn("a", "x.com", "", {"proxy"})}));
  feed(log, "{\"message\":\"Unauthorized\"}");
  feed(log, reply({conn("a", "x.com", "", {"proxy"})}));
  // The id is "a" each time, yet it counts 1 + 1 + 1, because an id missing from the reply before
  // is new again. The error object decodes to no connections and clears the open ones just as the
  // empty list does.
  EXPECT_EQ(rows(log), "VPN 3 x.com\n");
}

TEST(RouteLog, KeepsTheNewest500) {
  RouteLog log;
  std::vector<nlohmann::json> first;
  for (int i = 0; i < 500; ++i) first.push_back(conn("o" + std::to_string(i), "old" + std::to_string(i), "", {"proxy"}));
  feed(log, nlohmann::json{{"connections", first}}.dump());
  // A later reply brings the 501st: one of the older entries goes, the new one stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later clock reading than the first reply's
  feed(log, reply({conn("n", "new.example", "", {"direct"})}));
  const auto routes = log.Routes();
  // 500 old rows and a new one would make 501, so one was dropped. Which old row goes is not
  // checked, as they all came in the same reply.
  ASSERT_EQ(routes.size(), 500u);
  EXPECT_EQ(routes.front().Host, "new.example");
  EXPECT_EQ(routes.front().Via, "直连");
}

TEST(RouteReport, ExactBytesFilterAndNoRecords) {
  std::vector<runner::Route> routes = {
      {"www.google.com", "VPN", "final", 12, {}},
      {"www.baidu.com", "直连", "rule_set=geosite-cn => route(direct)", 3, {}},
      {"1.2.3.4", "?", "", 123456, {}},
      {"x.example", "block-out", "", 1, {}},
  };
  // The route is padded to 4 characters, then come a space and the count, right-aligned in 5.
  // Padding goes by characters, not bytes: 直连 is 2 characters, so it gets 2 + 1 + 4 = 7 spaces
  // before the 3. Longer values are not cut: 123456 and block-out push the rest of their line to
  // the right. The rule does not appear in the table.
  EXPECT_EQ(runner::FormatRouteTable(routes, ""),
            "\n走向   次数  网址\n"
            "VPN     12  www.google.com\n"
            "直连       3  www.baidu.com\n"
            "?    123456  1.2.3.4\n"
            "block-out     1  x.example\n");
  EXPECT_EQ(runner::FormatRouteTable(routes, "baidu"), "\n走向   次数  网址\n直连       3  www.baidu.com\n");
  EXPECT_EQ(runner::FormatRouteTable(routes, "Baidu"),
            "\n走向   次数  网址\n（还没有记录：先打开要检查的网站，再来看）\n");
  EXPECT_EQ(runner::FormatRouteTable({}, ""), "\n走向   次数  网址\n（还没有记录：先打开要检查的网站，再来看）\n");
}

TEST(RoutePoll, AsksTheAPIWithTheBearerOverOneConnectionAndSkipsFailures) {
  testing_support::LoopbackHttpServer api;
  std::atomic<int> n{0};
  api.SetHandler([&](const testing_support::HttpRequestRecord& req) {
    if (req.Header("Authorization") != "Bearer s3cret") return HttpReply::Status(401, "{\"message\":\"Unauthorized\"}");
    // Only requests with the right bearer advance n, so the order is fixed: a failure, then x.com
    // alone, then both sites for each later poll.
    switch (n++) {
      case 0:
        return HttpReply::Status(500, "not json");  // skipped
      case 1:
        return HttpReply::Status(200, reply({conn("a", "x.com", "", {"proxy"})}));
      default:
        return HttpReply::Status(200, reply({conn("a", "x.com", "", {"proxy"}), conn("b", "y.cn", "", {"direct"})}));
    }
  });
  RouteLog log;
  base::StopSignal stop;
  std::thread poller([&] { log.poll(stop, api.Port(), "s3cret", std::chrono::milliseconds(50), std::chrono::seconds(3)); });
  EXPECT_TRUE(testing_support::WaitFor([&] { return log.Routes().size() == 2; }));
  stop.Close();
  poller.join();
  for (const auto& req : api.Requests()) {
    EXPECT_EQ(req.target, "/connections");
    EXPECT_EQ(req.Header("Authorization"), "Bearer s3cret");
  }
  // The count covers the poll answered with 500 too, so a failed reply must not cost the
  // connection.
  EXPECT_EQ(api.Connections(), 1) << "one kept-alive connection for the whole run";
  EXPECT_EQ(rows(log), "直连 1 y.cn\nVPN 1 x.com\n");
}

TEST(RoutePoll, StopEndsAPollWhoseAPIDoesNotAnswer) {
  testing_support::LoopbackHttpServer api;
  api.SetReply(HttpReply::Never());
  RouteLog log;
  base::StopSignal stop;
  std::atomic<bool> ended{false};
  std::thread poller([&] {
    log.poll(stop, api.Port(), "s", std::chrono::milliseconds(10), std::chrono::seconds(30));
    ended = true;
  });
  // Without this wait the signal could close before the first request went out, and the test would
  // not show that a poll waiting for its answer can be stopped.
  ASSERT_TRUE(api.WaitForRequests(1));
  stop.Close();
  // The 5 s allowed here are well below the 30 s given to poll, so a pass means the signal ended
  // the call and not the 30 s running out.
  EXPECT_TRUE(testing_support::WaitFor([&] { return ended.load(); }, std::chrono::seconds(5)));
  poller.join();
  api.Stop();
}

}  // namespace
