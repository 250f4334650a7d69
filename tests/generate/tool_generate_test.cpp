/*
 * Runs the built command-line tool as a child process and checks its exit status, standard output
 * and standard error. The first test writes one server's profile into a sandbox as a JSON file and
 * as a link, then compares the tool's output byte for byte with what configgen::Generate returns
 * in this process for matching options. The second goes through a table of failures, where status
 * 1 means the command line was understood but no configuration came of it, and status 2 means the
 * command line itself was malformed. Both go through runTool, so a case lists just what follows
 * the subcommand.
 */
#include <gtest/gtest.h>

#include "configgen/generate.h"
#include "generate/sample_profile.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using generate_test::SampleProfile;
using generate_test::SampleProfileJSON;
using testing_support::BinPath;
using testing_support::Sandbox;

testing_support::RunResult runTool(std::vector<std::string> args) {
  // The parameter is a copy, so putting the program and the subcommand in front leaves the case
  // table as it was.
  args.insert(args.begin(), {BinPath("halvarn-vpn-tool"), "generate"});
  return testing_support::Run({.argv = args});
}

// A failure of Generate is recorded here without stopping the test, and the empty string returned
// then also fails the comparison in the caller. The profile comes from SampleProfile, so the JSON
// and link files must go on describing the same server.
std::string expectedBytes(const configgen::Options& o) {
  configgen::Profile p = SampleProfile();
  auto out = configgen::Generate(p, o);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : std::string();
}

// The tool prints exactly what Generate gives for the options its command line describes.
TEST(ToolGenerate, PrintsTheGeneratedBytes) {
  Sandbox box;
  box.Write("profile.json", SampleProfileJSON());
  // The spaces in front and the newline at the end are deliberate: the tool has to accept a link
  // with blanks around it. The JSON form carries no name while the link ends in "#sample", yet
  // both must give the same bytes.
  const std::string link =
      std::string("  vless://") + generate_test::SampleUUID +
      "@vpn.example.net:8443?security=reality&sni=www.example.org&pbk=" + generate_test::SamplePublicKey +
      "&sid=" + generate_test::SampleShortID + "#sample\n";
  box.Write("link.txt", link);

  configgen::Options minimal;
  minimal.RuleSetDir = "C:\\Tessevo\\rulesets";
  minimal.CachePath = "C:\\data\\cache.db";

  // These values appear again as literals in the "every option" case, so a change here needs the
  // same change there.
  configgen::Options full;
  full.RuleSetDir = "/opt/t/rulesets";
  full.CachePath = "/var/t/cache.db";
  full.ReportPort = 2080;
  full.ReportUser = "user";
  full.ReportPass = "pass word";
  full.LogLevel = "info";
  full.InterfaceName = "utun9";
  full.NoTUN = true;
  full.MixedPort = 1080;
  full.Mode = "global";
  // Unsorted and with a repeat, so that --bypass is shown to gather values: keeping just the last
  // one, b.exe, would lose a.exe.
  full.BypassProcess = {"b.exe", "a.exe", "b.exe"};
  full.ClashPort = 9090;
  full.ClashSecret = "s3cret";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    configgen::Options options;
  };
  const Case cases[] = {
      {"minimal",
       {"profile.json", "--rule-set-dir", minimal.RuleSetDir, "--cache-path", minimal.CachePath},
       minimal},
      {"link file, options first",
       {"--rule-set-dir", minimal.RuleSetDir, "--cache-path=" + minimal.CachePath, "link.txt"},
       minimal},
      {"every option",
       {"profile.json",
        "--rule-set-dir",
        "/opt/t/rulesets",
        "--cache-path",
        "/var/t/cache.db",
        "--report-port",
        "2080",
        "--report-user",
        "user",
        "--report-pass",
        "pass word",
        "--log-level",
        "info",
        "--interface-name",
        "utun9",
        "--no-tun",
        "--mixed-port",
        "1080",
        "--mode",
        "global",
        "--bypass",
        "b.exe",
        "--bypass",
        "a.exe",
        "--bypass",
        "b.exe",
        "--clash-port",
        "9090",
        "--clash-secret",
        "s3cret"},
       full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      // The table holds bare file names, and just an argument equal to one of them gets the
      // sandbox path.
      if (a == "profile.json" || a == "link.txt") a = box / a;
    }
    const auto r = runTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expectedBytes(c.options));
  }
}

TEST(ToolGenerate, FailuresAndMalformedCommandLines) {
  Sandbox box;
  box.Write("profile.json", SampleProfileJSON());
  box.Write("bad.json", "{\"server\":\"vpn.example.net\",\"server_port\":\"443\"}");
  const std::string profile = box / "profile.json";
  const std::vector<std::string> dirs = {"--rule-set-dir", "r", "--cache-path", "c"};
  // Puts the profile and both folders before the extra arguments, so with({"--mode", "Global"})
  // leaves the mode as the one fault. Cases that need the profile or the folders absent or
  // different spell out their arguments instead.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {profile};
    args.insert(args.end(), dirs.begin(), dirs.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact text for status 1; the start of it for status 2
  };
  // Several cases sit right beside valid input: "Global" differs from the accepted "global" by
  // case alone, and 65536 is one above the highest port, 65535.
  const Case cases[] = {
      {"no folders", {profile}, 1, "RuleSetDir and CachePath required\n"},
      {"bad mode", with({"--mode", "Global"}), 1, "unknown mode \"Global\"\n"},
      {"API without secret", with({"--clash-port", "9090"}), 1, "ClashSecret required with ClashPort\n"},
      {"bad profile",
       {box / "bad.json", "--rule-set-dir", "r", "--cache-path", "c"},
       1,
       "invalid profile: bad JSON profile\n"},
      {"no profile file", {}, 2, "generate: missing PROFILE_FILE\n"},
      {"two profile files", with({profile}), 2, "generate: more than one profile file"},
      {"unknown option", with({"--tun"}), 2, "generate: unknown option \"--tun\"\n"},
      {"short option", with({"-m"}), 2, "generate: unknown option \"-m\"\n"},
      {"missing value", with({"--mode"}), 2, "generate: --mode needs a value\n"},
      {"port not a number", with({"--report-port", "80a"}), 2, "generate: --report-port needs a port number"},
      {"port too large", with({"--clash-port", "65536"}), 2, "generate: --clash-port needs a port number"},
      {"negative port", with({"--mixed-port=-1"}), 2, "generate: --mixed-port needs a port number"},
      {"flag with value", with({"--no-tun=yes"}), 2, "generate: --no-tun takes no value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.err);
    } else {
      // For status 2 the usage text is printed as well, so just the start is compared. substr
      // stops at the end of a shorter text, which makes a mismatch and not an exception.
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
      EXPECT_NE(r.err.find("usage: halvarn-vpn-tool generate PROFILE_FILE"), std::string::npos);
    }
  }

  // A profile file that cannot be read: status 1 with the file system's message.
  const auto missing = runTool({box / "absent.json", "--rule-set-dir", "r", "--cache-path", "c"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // Must stop the test when the text is empty, because back() on an empty string is undefined.
  ASSERT_FALSE(missing.err.empty());
  EXPECT_EQ(missing.err.back(), '\n');
}

}  // namespace
