/*
 * Runs the real core on configurations that Generate builds and expects it to accept them in
 * silence. Each of these tests lays out its own install in a sandbox, writes the generated text to
 * the config path and calls Check on it; one spoils a key first to show that the check can fail.
 * The last test compiles the rule-set sources with the same binary and compares the results with
 * the shipped files. Without the core, the tests skip themselves.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "configgen/generate.h"
#include "support/core_harness.h"
#include "generate/sample_profile.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using core_test::Check;
using core_test::CoreAvailable;

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in;
// called from a helper, it would let the test body run on.
#define SKIP_WITHOUT_CORE() \
  if (!CoreAvailable()) GTEST_SKIP() << "the core is not built; run scripts/setup"

// Every variant the generator can produce, over every choice a run makes, is accepted by the
// real core.
TEST(CoreCheck, EveryVariantIsAccepted) {
  SKIP_WITHOUT_CORE();
  testing_support::Sandbox box;
  const core_test::CoreInstall install = core_test::MakeInstall(box);
  // Five choices of two give 2 x 2 x 2 x 2 x 2 = 32. The count at the end fails if a loop loses a
  // value, which the checks inside cannot notice.
  int variants = 0;
  for (const char* mode : {"smart", "global"}) {
    for (bool bypass : {false, true}) {
      for (bool report : {false, true}) {
        for (bool api : {false, true}) {
          for (bool noTUN : {false, true}) {
            const std::string name = std::string(mode) + (bypass ? " bypass" : "") +
                                     (report ? " report" : "") + (api ? " api" : "") + (noTUN ? " no-tun" : "");
            SCOPED_TRACE(name);
            configgen::Options o;
            o.RuleSetDir = install.ruleSetDir;
            o.CachePath = install.cachePath;
            o.Mode = mode;
            if (bypass) o.BypassProcess = {"WeChat.exe", "QQ Music.exe"};
            if (report) {
              o.ReportPort = 23001;
              o.ReportUser = "report-user";
              o.ReportPass = "report-pass";
            }
            if (api) {
              o.ClashPort = 23002;
              o.ClashSecret = "api-secret";
            }
            o.NoTUN = noTUN;
            // Tied to noTUN and not a sixth choice: 23003 without TUN, 0 with it.
            o.MixedPort = noTUN ? 23003 : 0;
            configgen::Profile p = generate_test::SampleProfile();
            auto config = configgen::Generate(p, o);
            ASSERT_TRUE(config) << config.error().Message();

            ASSERT_TRUE(base::WriteFileAtomic(install.configPath, *config));
            auto r = Check(install.configPath);
            EXPECT_EQ(r.status, 0) << r.err;
            // Silence is demanded beside status 0, as a warning about an accepted configuration
            // would otherwise pass unseen.
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");
            ++variants;
          }
        }
      }
    }
  }
  EXPECT_EQ(variants, 32);
}

// The server-address forms beside the host name: the rule for the server itself must be one the
// core reads.
TEST(CoreCheck, ServerAddressForms) {
  SKIP_WITHOUT_CORE();
  testing_support::Sandbox box;
  const core_test::CoreInstall install = core_test::MakeInstall(box);
  for (const char* server : {"vpn.example.net", "203.0.113.5", "2001:db8::5", "::ffff:203.0.113.5"}) {
    SCOPED_TRACE(server);
    configgen::Options o = generate_test::WindowsRunOptions();
    o.RuleSetDir = install.ruleSetDir;
    o.CachePath = install.cachePath;
    configgen::Profile p = generate_test::SampleProfile(server);
    auto config = configgen::Generate(p, o);
    ASSERT_TRUE(config) << config.error().Message();
    ASSERT_TRUE(base::WriteFileAtomic(install.configPath, *config));
    auto r = Check(install.configPath);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// The check is not a blanket pass: the core refuses a key it does not know.
TEST(CoreCheck, RefusesAnUnknownKey) {
  SKIP_WITHOUT_CORE();
  testing_support::Sandbox box;
  const core_test::CoreInstall install = core_test::MakeInstall(box);
  configgen::Options o = generate_test::WindowsRunOptions();
  o.RuleSetDir = install.ruleSetDir;
  o.CachePath = install.cachePath;
  configgen::Profile p = generate_test::SampleProfile();
  auto config = configgen::Generate(p, o);
  ASSERT_TRUE(config);
  std::string bad = *config;
  // The count 12 is the ten characters of auto_route and its two quotes. If the generated text
  // held no such key, find would give npos and replace would throw, so the test cannot pass on an
  // unspoiled file.
  bad.replace(bad.find("\"auto_route\""), 12, "\"auto_routes\"");
  ASSERT_TRUE(base::WriteFileAtomic(install.configPath, bad));
  auto r = Check(install.configPath);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown field \"auto_routes\""), std::string::npos) << r.err;
}

}  // namespace

namespace {

// The rule sets the client ships are the repository's own: each file beside the client is what
// the core compiles from its JSON source in rulesets/, and every set the configuration names has
// its source there.
TEST(RuleSets, TheShippedFilesAreCompiledFromTheRepository) {
  SKIP_WITHOUT_CORE();
  testing_support::Sandbox box;
  const std::string sources = base::JoinPath(HALVARN_TEST_SOURCE_DIR, "rulesets");
  auto names = base::ListDir(sources, ".json");
  ASSERT_TRUE(names) << names.error().Message();
  std::vector<std::string> compiled;
  for (const std::string& name : *names) {
    SCOPED_TRACE(name);
    // Cuts the five characters of .json, so geoip-cn.json gives geoip-cn.
    const std::string set = name.substr(0, name.size() - 5);
    const std::string out = box / (set + ".srs");
    auto run = testing_support::Run({.argv = {core_test::CorePath(), "rule-set", "compile",
                                              base::JoinPath(sources, name), "-o", out}});
    ASSERT_EQ(run.status, 0) << run.err;
    // The two fallback texts differ, so a file that cannot be read on either side does not count
    // as equal.
    EXPECT_EQ(base::ReadFile(out).value_or("(missing)"),
              base::ReadFile(base::JoinPath(HALVARN_TEST_RULESETS_DIR, set + ".srs")).value_or("(not shipped)"));
    compiled.push_back(set + ".srs");
  }
  // Both comparisons follow the order of ListDir, which must return the names sorted. A new rule
  // set needs its name here and a new count in MakeInstall, which expects six.
  EXPECT_EQ(compiled, (std::vector<std::string>{"geoip-cn.srs", "geosite-apple@cn.srs",
                                                "geosite-category-games@cn.srs", "geosite-cn.srs",
                                                "geosite-microsoft@cn.srs", "geosite-steam@cn.srs"}));
  EXPECT_EQ(base::ListDir(HALVARN_TEST_RULESETS_DIR, ".srs").value_or(std::vector<std::string>{}), compiled);
}

}  // namespace
