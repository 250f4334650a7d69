// The import road through the real executables, with a temporary data folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/files.h"
#include "configgen/profile.h"
#include "support/file_time.h"
#include "support/must.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using testing_support::BinPath;

using testing_support::RunSpec;
using testing_support::Sandbox;

const std::string kLink =
    "vless://bf000d23-0752-40b4-affe-68f7707a9661@vpn.example.net:8443?security=reality&"
    "sni=WWW.Example.com&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0123abcd&type=tcp#%E9%A6%99%E6%B8%AF%201";

struct Client {
  Sandbox box;
  std::string dataDir() const { return box / "HalvarnVPN"; }

  testing_support::RunResult run(std::vector<std::string> args,
                                 std::map<std::string, std::optional<std::string>> env = {}) const {
    RunSpec req;
    req.argv = {BinPath("halvarn-vpn-seams")};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.env = {{"LOCALAPPDATA", box.Path()}, {"HALVARN_MSG_SINK", box / "boxes.jsonl"}};
    for (auto& [k, v] : env) req.env[k] = v;
    return testing_support::Run(req);
  }

  // The message boxes the client showed, in order.
  std::vector<nlohmann::json> boxes() const {
    std::vector<nlohmann::json> out;
    auto bytes = base::ReadFile(box / "boxes.jsonl");
    if (!bytes) return out;
    size_t pos = 0;
    while (pos < bytes->size()) {
      const size_t end = bytes->find('\n', pos);
      out.push_back(nlohmann::json::parse(bytes->substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }
};

nlohmann::json box(const std::string& text, bool error) {
  return {{"title", "Tessevo"}, {"text", text}, {"error", error}};
}

TEST(ImportRoad, LinkIsStoredAndConfirmed) {
  Client c;
  auto r = c.run({"--import", kLink});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(c.boxes(), std::vector<nlohmann::json>{box("配置已导入。", false)});
  auto want = configgen::ParseAny(kLink);
  ASSERT_TRUE(want);
  EXPECT_EQ(c.box.Read("HalvarnVPN/profile.json"), configgen::EncodeProfile(*want));
  EXPECT_NE(c.box.Read("HalvarnVPN/profile.json").find("\"name\": \"香港 1\""), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(base::FileMode(c.dataDir() + "/profile.json"), 0600);
  EXPECT_EQ(base::FileMode(c.dataDir()), 0700);
#endif
  // The first start also created the settings with an install id.
  auto settings = nlohmann::json::parse(c.box.Read("HalvarnVPN/settings.json"));
  EXPECT_EQ(settings["error_reporting"], true);
  EXPECT_EQ(settings["install_id"].get<std::string>().size(), 36u);
}

TEST(ImportRoad, FileWithConnectSwitchImportsAndExits) {
  Client c;
  c.box.Write("p.json", " {\"Server\":\"1.2.3.4\",\"server_port\":443,\"uuid\":\"bf000d23-0752-40b4-affe-68f7707a9661\","
                        "\"server_name\":\"a.example.com\",\"public_key\":\"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0\"}\n");
  auto r = c.run({"-connect", "-import=" + (c.box / "p.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(c.box.Read("HalvarnVPN/profile.json").find("\"server\": \"1.2.3.4\""), std::string::npos);
}

TEST(ImportRoad, FailureShowsTheErrorAndKeepsTheEarlierProfile) {
  Client c;
  ASSERT_EQ(c.run({"--import", kLink}).status, 0);
  const std::string before = c.box.Read("HalvarnVPN/profile.json");
  c.box.Write("bad.json", "{\"server_port\":\"443\"}");
  auto r = c.run({"--import", c.box / "bad.json"});
  EXPECT_EQ(r.status, 1);
  auto r2 = c.run({"--import", "vless://x@h?security=tls"});
  EXPECT_EQ(r2.status, 1);
  EXPECT_EQ(c.boxes(), (std::vector<nlohmann::json>{
                           box("配置已导入。", false),
                           box("导入失败：invalid profile: bad JSON profile", true),
                           box("导入失败：invalid profile: security must be reality", true)}));
  EXPECT_EQ(c.box.Read("HalvarnVPN/profile.json"), before);
}

// A value that names something that is there but is no file to import from is an error of its
// own, never read as a link and never read without bound: a folder, a file far larger than any
// profile and, on Linux, a FIFO with no writer, which would otherwise hold the import for good.
TEST(ImportRoad, ANamedFileThatCannotBeTakenIsAClearErrorNotALink) {
  Client c;
  ASSERT_EQ(c.run({"--import", kLink}).status, 0);
  const std::string before = c.box.Read("HalvarnVPN/profile.json");
  ASSERT_TRUE(base::MakeDirs(c.box / "a folder"));
  c.box.Write("huge.txt", kLink + std::string(200 * 1024, ' '));
  // Windows refuses to open a folder as a file at all ("Access denied"), which is as clear.
#ifdef _WIN32
  const std::string folderWhy = "";
#else
  const std::string folderWhy = "not a regular file; not read";
#endif
  std::vector<std::pair<std::string, std::string>> cases = {{c.box / "a folder", folderWhy},
                                                            {c.box / "huge.txt", "larger than 65536 bytes; not read"}};
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((c.box / "fifo").c_str(), 0600), 0);
  cases.push_back({c.box / "fifo", "not a regular file; not read"});
#endif
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    auto r = c.run({"--import", path});
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_FALSE(c.boxes().empty());
    const nlohmann::json shown = c.boxes().back();
    const std::string text = shown.value("text", "");
    EXPECT_EQ(shown["error"], true);
    EXPECT_EQ(text.rfind("导入失败：open " + path + ": ", 0), 0u) << text;
    if (!why.empty()) EXPECT_TRUE(text.ends_with(why)) << text;
  }
  EXPECT_EQ(c.box.Read("HalvarnVPN/profile.json"), before);
}

#ifndef _WIN32
// Started as root through sudo, the client imports only a file the user who ran sudo could read
// themselves: a file of root's that only root may read is refused, the same file readable by
// anyone is imported.
TEST(ImportRoad, AsRootForAUserOnlyWhatThatUserMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Client c;
  c.box.Write("link.txt", kLink);
  const std::string file = c.box / "link.txt";
  const std::map<std::string, std::optional<std::string>> sudo = {
      {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"SUDO_USER", std::nullopt}};
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto refused = c.run({"--import", file}, sudo);
  EXPECT_EQ(refused.status, 1) << refused.err;
  ASSERT_FALSE(c.boxes().empty());
  EXPECT_EQ(c.boxes().back(),
            box("导入失败：open " + file + ": the user who started the client may not read it; not read", true));
  EXPECT_FALSE(base::FileExists(c.dataDir() + "/profile.json"));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto imported = c.run({"--import", file}, sudo);
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_TRUE(base::FileExists(c.dataDir() + "/profile.json"));
}
#endif

// Consent read from a broken settings file: the user is told once, a crash of the start-up
// thread queues no report, and the file keeps its bytes. A good file with consent still queues
// the crash report, so the run itself would have reported.
TEST(ImportRoad, AnUnusableSettingsFileKeepsReportsOffForTheRun) {
  const std::string id = "0b5e6f10-1111-4222-8333-444455556666";
  struct Case {
    std::string name;
    std::string file;
    bool told;
    size_t reports;
  };
  const std::vector<Case> cases = {
      {"good file with consent", "{\"error_reporting\": true, \"install_id\": \"" + id + "\"}", false, 1},
      {"broken file of a user who opted out", "{\"error_reporting\": false, \"install_id\": \"" + id + "\"", true, 0},
      {"consent of the wrong type", "{\"error_reporting\": \"off\", \"install_id\": \"" + id + "\"}", true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    c.box.Write("HalvarnVPN/settings.json", k.file);
    auto r = c.run({"--import", kLink}, {{"HALVARN_TEST_FAULT", "exception"}});
    EXPECT_EQ(r.status, 2) << r.err;
    std::vector<nlohmann::json> told;
    for (const nlohmann::json& b : c.boxes()) {
      if (b["text"].get<std::string>().starts_with("设置文件无法读取：")) told.push_back(b);
    }
    EXPECT_EQ(told.size(), k.told ? 1u : 0u);
    for (const nlohmann::json& b : told) EXPECT_EQ(b["error"], true);
    EXPECT_EQ(c.box.Read("HalvarnVPN/settings.json"), k.file);
    auto names = base::ListDir(c.dataDir() + "/reports", ".json");
    EXPECT_EQ(names ? names->size() : 0u, k.reports);
  }
}

// A report made before any connect (here the crash report of the start-up thread, whose tail
// holds the last core log) names neither the stored server nor its server name.
TEST(ImportRoad, ReportsBeforeTheFirstConnectDoNotNameTheStoredServer) {
  Client c;
  ASSERT_EQ(c.run({"--import", kLink}).status, 0);
  c.box.Write("HalvarnVPN/core.log",
              "ERROR dns: lookup failed for vpn.example.net: no such host\n"
              "ERROR connection: open connection to www.example.com using outbound/vless[proxy]: reset\n");
  auto r = c.run({"--import", kLink}, {{"HALVARN_TEST_FAULT", "exception"}});
  EXPECT_EQ(r.status, 2) << r.err;
  auto names = base::ListDir(c.dataDir() + "/reports", ".json");
  ASSERT_TRUE(names && names->size() == 1u);
  const std::string detail = nlohmann::json::parse(c.box.Read("HalvarnVPN/reports/" + names->front()))["detail"];
  EXPECT_NE(detail.find("dns: lookup failed for <redacted>: no such host"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("example"), std::string::npos) << detail;
}

TEST(ImportRoad, MalformedCommandLineEndsWithStatusTwoAndDoesNothing) {
  Client c;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--conect"}, {"--import"}}) {
    auto r = c.run(args);
    EXPECT_EQ(r.status, 2);
  }
  EXPECT_TRUE(c.boxes().empty());
  EXPECT_FALSE(base::FileExists(c.dataDir()));
}

TEST(ImportRoad, HelpListsEveryOption) {
  Client c;
  auto r = c.run({"-help"});
  EXPECT_EQ(r.status, 0);
#ifndef _WIN32  // a GUI program has no standard error to read on Windows
  EXPECT_NE(r.err.find("import a profile (vless:// link or JSON file) and exit"), std::string::npos);
  EXPECT_NE(r.err.find("connect on start"), std::string::npos);
  EXPECT_NE(r.err.find("-no-tun PORT"), std::string::npos);
  EXPECT_NE(r.err.find("-check-urls CORE,FOREIGN,DOMESTIC1,DOMESTIC2"), std::string::npos);
#endif
  EXPECT_FALSE(base::FileExists(c.dataDir()));
}

// A writer killed while replacing a file leaves its temporary file beside it; the next start
// removes such leftovers from the data folder and the report queue, but not one written moments
// ago, which may belong to a write in progress elsewhere.
TEST(ImportRoad, StartRemovesLeftoversOfInterruptedWrites) {
  Client c;
  const std::string oldProfile = c.dataDir() + "/profile.json.tmp-0123abcd";
  const std::string oldReport = c.dataDir() + "/reports/1740816309000000000-0a1b2c3d.json.tmp-89abcdef";
  const std::string fresh = c.dataDir() + "/settings.json.tmp-00000000";
  for (const std::string& path : {oldProfile, oldReport, fresh}) {
    ASSERT_TRUE(base::MakeDirs(base::DirName(path)));
    ASSERT_TRUE(base::WriteFileAtomic(path, "{\"half\": "));
  }
  ASSERT_TRUE(testing_support::SetFileAge(oldProfile, std::chrono::seconds(300)));
  ASSERT_TRUE(testing_support::SetFileAge(oldReport, std::chrono::seconds(300)));

  auto r = c.run({"--import", kLink});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(base::FileExists(oldProfile));
  EXPECT_FALSE(base::FileExists(oldReport));
  EXPECT_TRUE(base::FileExists(fresh));
  EXPECT_TRUE(base::FileExists(c.dataDir() + "/profile.json"));
}

TEST(ImportRoad, EmptyLocalAppDataFallsBackToTheRoamingFolder) {
  Client c;
#ifdef _WIN32
  const std::string roamingVar = "AppData";
#else
  const std::string roamingVar = "XDG_CONFIG_HOME";
#endif
  auto r = c.run({"--import", kLink}, {{"LOCALAPPDATA", ""}, {roamingVar, c.box / "roaming"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::FileExists(c.box / "roaming/HalvarnVPN/profile.json"));
}

#ifndef _WIN32
// The shipped program honours no test seam from its environment (it runs elevated, and an
// inherited variable must not change what it writes or where): its boxes go to standard error.
TEST(ImportRoad, ShippedProgramIgnoresTheTestSinkAndBoxesGoToStandardError) {
  Sandbox box;
  RunSpec req{.argv = {BinPath("halvarn-vpn"), "--import", kLink},
              .env = {{"LOCALAPPDATA", box.Path()}, {"HALVARN_MSG_SINK", box / "sink.jsonl"}}};
  auto r = testing_support::Run(req);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Tessevo: 配置已导入。"), std::string::npos) << r.err;
  EXPECT_FALSE(base::FileExists(box / "sink.jsonl"));
}
#endif

TEST(ToolParse, PrintsTheProfileFileBytesOrTheError) {
  auto ok = testing_support::Run(RunSpec{.argv = {BinPath("halvarn-vpn-tool"), "parse"}, .input = "\n" + kLink + "\n"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, configgen::EncodeProfile(testing_support::Must(configgen::ParseAny(kLink))));
  EXPECT_EQ(ok.err, "");

  auto bad = testing_support::Run(RunSpec{.argv = {BinPath("halvarn-vpn-tool"), "parse"}, .input = "{\"server_port\":1.5}"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "invalid profile: bad JSON profile\n");
}

}  // namespace
