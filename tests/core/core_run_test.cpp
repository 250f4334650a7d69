#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "configgen/generate.h"
#include "support/core_harness.h"
#include "generate/sample_profile.h"

namespace {

using namespace std::chrono_literals;

// The core started from a generated configuration serves both loopback endpoints the client
// relies on: the report inbound (its readiness signal) and the API behind the per-run secret.
TEST(CoreRun, ServesTheReportInboundAndTheAPI) {
  if (!core_test::CoreAvailable()) GTEST_SKIP() << "the core is not built; run scripts/setup";
  testing_support::Sandbox box;
  const core_test::CoreInstall install = core_test::MakeInstall(box);

  configgen::Options o;
  o.RuleSetDir = install.ruleSetDir;
  o.CachePath = install.cachePath;
  o.NoTUN = true;  // no adapter, so no administrator rights
  o.MixedPort = core_test::FreeLoopbackPort();
  o.ReportPort = core_test::FreeLoopbackPort();
  o.ReportUser = "report-user";
  o.ReportPass = "report-pass";
  o.ClashPort = core_test::FreeLoopbackPort();
  o.ClashSecret = "api-secret-0d1e";
  ASSERT_NE(o.ReportPort, 0);
  ASSERT_NE(o.ClashPort, 0);
  // The core fetches rule-set updates through the proxy right after it starts; a server on a
  // closed loopback port keeps every such attempt (and any name lookup) on this machine.
  configgen::Profile p = generate_test::SampleProfile("127.0.0.1");
  p.ServerPort = core_test::FreeLoopbackPort();
  auto config = configgen::Generate(p, o);
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_TRUE(base::WriteFileAtomic(install.configPath, *config));

  auto core = core_test::CoreProcess::Start(install);
  ASSERT_NE(core, nullptr);
  const bool ready = core_test::WaitForAccept(o.ReportPort, 20s);
  if (!ready) {
    const auto out = core->Stop();
    FAIL() << "the report inbound never accepted; core said:\n" << out.err << out.out;
  }

  // The API's listener may open a moment after the report inbound: the core starts its services
  // after the inbounds, so a caller polling it right after readiness can meet a refused connect.
  ASSERT_TRUE(core_test::WaitForAccept(o.ClashPort, 20s)) << "the API never accepted";
  const auto reply = core_test::HttpGet(o.ClashPort, "/connections", o.ClashSecret);
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << reply.body;
  ASSERT_TRUE(body.contains("connections")) << reply.body;
  EXPECT_TRUE(body["connections"].is_array()) << reply.body;

  const auto anonymous = core_test::HttpGet(o.ClashPort, "/connections", "");
  EXPECT_EQ(anonymous.status, 401);
  const auto wrong = core_test::HttpGet(o.ClashPort, "/connections", "not-the-secret");
  EXPECT_EQ(wrong.status, 401);

  const auto out = core->Stop();
  EXPECT_FALSE(out.timedOut);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err.find("FATAL"), std::string::npos) << out.err;
  EXPECT_FALSE(core_test::TryConnect(o.ReportPort, 500ms)) << "the report inbound outlived the core";
}

}  // namespace
