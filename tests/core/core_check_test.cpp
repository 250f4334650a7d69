#include <gtest/gtest.h>

#include "base/files.h"
#include "configgen/generate.h"
#include "support/core_harness.h"
#include "generate/sample_profile.h"

namespace {

using core_test::Check;
using core_test::CoreAvailable;

#define SKIP_WITHOUT_CORE() \
  if (!CoreAvailable()) GTEST_SKIP() << "the core is not built; run scripts/setup"

// Every variant the generator can produce, over every choice a run makes, is accepted by the
// real core.
TEST(CoreCheck, EveryVariantIsAccepted) {
  SKIP_WITHOUT_CORE();
  testing_support::Sandbox box;
  const core_test::CoreInstall install = core_test::MakeInstall(box);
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
            o.MixedPort = noTUN ? 23003 : 0;
            configgen::Profile p = generate_test::SampleProfile();
            auto config = configgen::Generate(p, o);
            ASSERT_TRUE(config) << config.error().Message();

            ASSERT_TRUE(base::WriteFileAtomic(install.configPath, *config));
            auto r = Check(install.configPath);
            EXPECT_EQ(r.status, 0) << r.err;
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
  bad.replace(bad.find("\"auto_route\""), 12, "\"auto_routes\"");
  ASSERT_TRUE(base::WriteFileAtomic(install.configPath, bad));
  auto r = Check(install.configPath);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown field \"auto_routes\""), std::string::npos) << r.err;
}

}  // namespace
