// The real core as the client, inside the test world's client namespace with its TUN adapter, run
// from a configuration that the tool generated from the world's vless:// link.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "e2e/posix/world.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing_support::RunResult;

// The client namespace is the world's own, so fixed loopback ports cannot meet anyone else's.
constexpr int reportPort = 2080;
constexpr int apiPort = 9090;
constexpr const char* reportUser = "e2e-report";
constexpr const char* reportPass = "e2e-pass-5f1c";
constexpr const char* apiSecret = "e2e-api-9b2d";
// The name under which a copy of curl is put on the bypass list.
constexpr const char* bypassName = "e2e-direct-curl";

struct Reply {
  int status = -1;  // curl's exit status
  int http = 0;     // 0 when no response arrived
  std::string body;
  std::string err;
};

class WorldClient : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    world.reset();
    box.reset();
  }

  void SetUp() override {
    const std::string why = e2e::WorldUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(base::FileExists(HALVARN_TEST_SINGBOX)) << "the core is missing; run scripts/setup";
    curl = e2e::FindProgram("curl");
    ASSERT_FALSE(curl.empty()) << "curl is missing; run scripts/setup";
    if (!world) {
      box = std::make_unique<testing_support::Sandbox>();
      std::string error;
      world = e2e::World::Up(*box / "world", error);
      ASSERT_NE(world, nullptr) << error;
    }
    before = world->NetworkSnapshot();
  }

  // Ending the core must leave the client namespace's network as the core found it.
  void TearDown() override {
    if (!core) return;
    core->Terminate();
    const RunResult end = core->Wait();
    core.reset();
    EXPECT_FALSE(end.timedOut) << "the core did not end on SIGTERM";
    EXPECT_EQ(end.status, 0) << coreLog();
    EXPECT_EQ(coreLog().find("FATAL"), std::string::npos) << coreLog();
    EXPECT_EQ(world->NetworkSnapshot(), before) << "the core left the client namespace changed";
  }

  // Turns the world's link into a profile and a configuration with the tool, the way run
  // preparation does, and runs the core in the client namespace until its API answers.
  void StartCore(const std::vector<std::string>& options) {
    const std::string dir = *box / ("client-" + std::to_string(++clients));
    const std::string ruleSetDir = base::JoinPath(dir, "rulesets");
    std::filesystem::create_directories(ruleSetDir);
    for (const auto& entry : std::filesystem::directory_iterator(HALVARN_TEST_RULESETS_DIR)) {
      if (entry.path().extension() == ".srs") {
        std::filesystem::copy_file(entry.path(), std::filesystem::path(ruleSetDir) / entry.path().filename());
      }
    }
    const std::string tool = testing_support::BinPath("halvarn-vpn-tool");
    const RunResult parsed = testing_support::Run({.argv = {tool, "parse"}, .input = world->Fact("LINK")});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    const std::string profilePath = base::JoinPath(dir, "profile.json");
    ASSERT_TRUE(base::WriteFileAtomic(profilePath, parsed.out));

    std::vector<std::string> argv = {tool,
                                     "generate",
                                     profilePath,
                                     "--rule-set-dir",
                                     ruleSetDir,
                                     "--cache-path",
                                     base::JoinPath(dir, "cache.db"),
                                     "--report-port",
                                     std::to_string(reportPort),
                                     "--report-user",
                                     reportUser,
                                     "--report-pass",
                                     reportPass,
                                     "--clash-port",
                                     std::to_string(apiPort),
                                     "--clash-secret",
                                     apiSecret,
                                     "--log-level",
                                     "info"};
    argv.insert(argv.end(), options.begin(), options.end());
    const RunResult generated = testing_support::Run({.argv = argv});
    ASSERT_EQ(generated.status, 0) << generated.err;
    const std::string configPath = base::JoinPath(dir, "config.json");
    ASSERT_TRUE(base::WriteFileAtomic(configPath, generated.out));

    // The core logs to a file rather than a pipe that nobody reads while it runs; the shell
    // execs it, so the pid that gets SIGTERM is the core's.
    logPath = base::JoinPath(dir, "core.log");
    auto launch =
        world->InClient({e2e::FindProgram("sh"), "-c", "exec \"$0\" \"$@\" >>\"$E2E_CORE_LOG\" 2>&1",
                         HALVARN_TEST_SINGBOX, "run", "-c", configPath, "-D", dir, "--disable-color"},
                        20000);
    launch.env["E2E_CORE_LOG"] = logPath;
    // The world's DNS-over-HTTPS resolver has a certificate from the world's own authority.
    launch.env["SSL_CERT_FILE"] = world->Fact("CA_FILE");
    core = testing_support::Start(launch);
    ASSERT_NE(core, nullptr);
    // The API starts after the inbounds, the TUN adapter among them.
    const bool ready = testing_support::WaitFor([&] { return api("/version").http == 200; }, 20s);
    ASSERT_TRUE(ready) << "the core's API never answered; core log:\n" << coreLog();
  }

  std::string coreLog() const {
    auto bytes = base::ReadFile(logPath);
    return bytes ? *bytes : std::string("(no core log)");
  }

  // One GET by the given program (curl unless named) inside the client namespace.
  Reply get(const std::string& url, const std::vector<std::string>& extra = {}, std::string program = "") {
    std::vector<std::string> argv = {
        program.empty() ? curl : program, "-sS", "--max-time", "10", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    const RunResult r = testing_support::Run(world->InClient(argv));
    Reply reply{.status = r.status, .body = r.out, .err = r.err};
    const size_t cut = reply.body.rfind('\n');
    if (cut != std::string::npos) {
      reply.http = std::atoi(reply.body.c_str() + cut + 1);
      reply.body.resize(cut);
    }
    return reply;
  }

  Reply api(const std::string& path) {
    return get("http://127.0.0.1:" + std::to_string(apiPort) + path,
               {"-H", std::string("Authorization: Bearer ") + apiSecret});
  }

  // Opens a request to host that the site at ip answers only after a while, waits until the core
  // lists it, and only then ends it: the listed entry shows which outbound the core chose. A
  // source port of its own tells this request from any earlier one to the same site; it is one of
  // the world's reserved ports, which no other socket in the namespace can be holding when curl
  // binds it. Should the request end before the core lists it, the wait stops there and says how
  // it ended.
  json heldConnection(const std::string& host, const std::string& ip,
                      const std::vector<std::string>& extra = {}, std::string program = "") {
    const std::string reserved = world->Fact("RESERVED_PORTS");
    const size_t dash = reserved.find('-');
    if (dash == std::string::npos) {
      ADD_FAILURE() << "the world's reserved ports are no range: " << reserved;
      return json();
    }
    const int sourcePort = std::atoi(reserved.c_str()) + ++held;
    if (sourcePort > std::atoi(reserved.c_str() + dash + 1)) {
      ADD_FAILURE() << "more held connections than the world's reserved ports " << reserved;
      return json();
    }
    std::vector<std::string> argv = {
        program.empty() ? curl : program, "-sS", "--max-time", "60", "--local-port",
        std::to_string(sourcePort)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + host + world->Fact("HOLD_PATH"));
    auto request = testing_support::Start(world->InClient(argv, 70000));
    if (request == nullptr) {
      ADD_FAILURE() << "the held request did not start";
      return json();
    }
    json found;
    bool ended = false;
    std::string listing;
    testing_support::WaitFor(
        [&] {
          // Looked at before the listing is read: once the request has ended, a listing without
          // it is final.
          ended = !testing_support::ProcessAlive(request->Pid());
          listing = api("/connections").body;
          const json list = json::parse(listing, nullptr, false);
          if (list.is_object() && list["connections"].is_array()) {
            for (const json& c : list["connections"]) {
              const json& m = c["metadata"];
              if (m.value("destinationIP", "") == ip &&
                  m.value("sourcePort", "") == std::to_string(sourcePort)) {
                found = c;
                return true;
              }
            }
          }
          return ended;
        },
        10s);
    request->Terminate();
    const RunResult end = request->Wait();
    if (!found.is_object()) {
      if (ended) {
        ADD_FAILURE() << "the held request from port " << sourcePort << " ended before the core listed it "
                      << "(status " << end.status << "): " << end.err << end.out;
      } else {
        ADD_FAILURE() << "the core did not list the held request from port " << sourcePort
                      << "; its last listing:\n"
                      << listing;
      }
    }
    return found;
  }

  static inline std::unique_ptr<testing_support::Sandbox> box;
  static inline std::unique_ptr<e2e::World> world;
  static inline int clients = 0;
  static inline int held = 0;
  std::string curl;
  std::string before;
  std::string logPath;
  std::unique_ptr<testing_support::Child> core;
};

struct Site {
  const char* label;
  const char* ipFact;
  const char* hostFact;  // sent as the Host header when set, so the core's sniffer sees a name
  const char* outbound;
};

// In "smart" mode foreign sites go through the VPN server and the mainland-China addresses of the
// client's lists go direct. The foreign sites refuse anyone who reaches them directly, so a 204
// from them is itself proof of the detour.
TEST_F(WorldClient, SmartModeSendsForeignSitesThroughTheServerAndDomesticSitesDirect) {
  ASSERT_NO_FATAL_FAILURE(StartCore({}));
  const Site sites[] = {
      {"core check host", "FOREIGN_CORE_IP", nullptr, "proxy"},
      {"foreign check host", "FOREIGN_IP", nullptr, "proxy"},
      {"foreign check host by name", "FOREIGN_IP", "FOREIGN_HOST", "proxy"},
      {"first domestic host", "DOMESTIC1_IP", nullptr, "direct"},
      {"second domestic host", "DOMESTIC2_IP", nullptr, "direct"},
  };
  for (const Site& site : sites) {
    SCOPED_TRACE(site.label);
    const std::string ip = world->Fact(site.ipFact);
    std::vector<std::string> extra;
    std::string host = ip;
    if (site.hostFact != nullptr) {
      host = world->Fact(site.hostFact);
      extra = {"--resolve", host + ":80:" + ip};
    }
    const Reply reply = get("http://" + host + "/generate_204", extra);
    EXPECT_EQ(reply.http, 204) << reply.body << reply.err;

    const json c = heldConnection(host, ip, extra);
    ASSERT_TRUE(c.is_object()) << "the core never listed the request; core log:\n" << coreLog();
    EXPECT_EQ(c["chains"], json::array({site.outbound})) << c.dump();
    EXPECT_EQ(c["metadata"]["host"], host) << c.dump();
    EXPECT_EQ(c["metadata"]["type"], "tun/tun-in") << c.dump();
  }

  // The report inbound is the health probe's way into the tunnel, for its holders only.
  const std::string coreCheck = "http://" + world->Fact("FOREIGN_CORE_IP") + "/generate_204";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(reportPort);
  const Reply probe = get(coreCheck, {"-x", proxy, "-U", std::string(reportUser) + ":" + reportPass});
  EXPECT_EQ(probe.http, 204) << probe.body << probe.err;
  const Reply stranger = get(coreCheck, {"-x", proxy});
  EXPECT_EQ(stranger.http, 407) << stranger.body << stranger.err;
}

// Names are answered by the split DNS: foreign ones by the resolver behind the VPN server (DNS over
// HTTPS through the proxy), names of the China lists by the domestic resolver, reached directly.
// The world's resolver logs who asked: the VPN server's side or the client's own address.
TEST_F(WorldClient, NamesResolveThroughTheSplitDNS) {
  ASSERT_NO_FATAL_FAILURE(StartCore({}));
  const Reply foreign = get("http://" + world->Fact("FOREIGN_HOST") + "/generate_204");
  EXPECT_EQ(foreign.http, 204) << foreign.body << foreign.err << "\ncore log:\n" << coreLog();
  const Reply domestic = get("http://" + world->Fact("DOMESTIC1_HOST") + "/");
  EXPECT_EQ(domestic.http, 200) << domestic.body << domestic.err << "\ncore log:\n" << coreLog();

  const std::string dnsLog = base::ReadFile(base::JoinPath(world->Dir(), "logs/dns.log")).value_or("");
  EXPECT_NE(dnsLog.find("query[A] " + world->Fact("FOREIGN_HOST") + " from " + world->Fact("DNS_CN_IP")),
            std::string::npos)
      << dnsLog;
  EXPECT_NE(dnsLog.find("query[A] " + world->Fact("DOMESTIC1_HOST") + " from " + world->Fact("CLIENT_IP")),
            std::string::npos)
      << dnsLog;
}

// "global" mode drops the China-direct rule: domestic sites go through the VPN server as well.
TEST_F(WorldClient, GlobalModeSendsDomesticSitesThroughTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartCore({"--mode", "global"}));
  for (const char* fact : {"DOMESTIC1_IP", "DOMESTIC2_IP"}) {
    SCOPED_TRACE(fact);
    const std::string ip = world->Fact(fact);
    const Reply reply = get("http://" + ip + "/generate_204");
    EXPECT_EQ(reply.http, 204) << reply.body << reply.err;
    const json c = heldConnection(ip, ip);
    ASSERT_TRUE(c.is_object()) << "the core never listed the request; core log:\n" << coreLog();
    EXPECT_EQ(c["chains"], json::array({"proxy"})) << c.dump();
  }
}

// A program on the bypass list never enters the tunnel, even for a foreign site, which then
// refuses it as it refuses anyone on the client's own network; the same request by curl passes.
TEST_F(WorldClient, BypassedProgramGoesDirect) {
  const std::string copy = *box / bypassName;
  std::filesystem::copy_file(curl, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(StartCore({"--bypass", bypassName}));

  const std::string ip = world->Fact("FOREIGN_IP");
  const std::string url = "http://" + ip + "/generate_204";
  const Reply bypassed = get(url, {}, copy);
  EXPECT_EQ(bypassed.http, 403) << bypassed.body << bypassed.err;
  const Reply tunnelled = get(url);
  EXPECT_EQ(tunnelled.http, 204) << tunnelled.body << tunnelled.err;

  const json direct = heldConnection(ip, ip, {}, copy);
  ASSERT_TRUE(direct.is_object()) << "the core never listed the request; core log:\n" << coreLog();
  EXPECT_EQ(direct["chains"], json::array({"direct"})) << direct.dump();
  // The path is followed by the owner's name: "/path/to/program (root)".
  EXPECT_EQ(direct["metadata"].value("processPath", "").rfind(copy + " ", 0), 0u) << direct.dump();
  EXPECT_EQ(direct.value("rule", ""), std::string("process_name=") + bypassName + " => route(direct)")
      << direct.dump();
  const json proxied = heldConnection(ip, ip);
  ASSERT_TRUE(proxied.is_object()) << "the core never listed the request; core log:\n" << coreLog();
  EXPECT_EQ(proxied["chains"], json::array({"proxy"})) << proxied.dump();
}

// Without the VPN server every proxied request fails while direct ones go on; once the server is
// back, the same core carries them again.
TEST_F(WorldClient, ServerOutageFailsProxiedRequestsUntilTheServerReturns) {
  ASSERT_NO_FATAL_FAILURE(StartCore({}));
  const std::string foreign = "http://" + world->Fact("FOREIGN_IP") + "/generate_204";
  const std::string domestic = "http://" + world->Fact("DOMESTIC2_IP") + "/generate_204";
  const std::vector<std::string> viaReport = {"-x", "http://127.0.0.1:" + std::to_string(reportPort), "-U",
                                              std::string(reportUser) + ":" + reportPass};
  ASSERT_EQ(get(foreign).http, 204);

  const RunResult stopped = world->ServerStop();
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  // Whatever else fails below, the next test finds the server running.
  struct Restart {
    const e2e::World& w;
    ~Restart() { w.ServerStart(); }
  } restart{*world};

  const Reply tunnelled = get(foreign);
  EXPECT_NE(tunnelled.http, 204) << "answered with the VPN server stopped";
  const Reply probe = get(foreign, viaReport);
  EXPECT_NE(probe.http, 204) << "answered with the VPN server stopped";
  const Reply direct = get(domestic);
  EXPECT_EQ(direct.http, 204) << direct.body << direct.err;

  const RunResult started = world->ServerStart();
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(testing_support::WaitFor([&] { return get(foreign).http == 204; }, 20s)) << coreLog();
  EXPECT_EQ(get(foreign, viaReport).http, 204);
}

}  // namespace
