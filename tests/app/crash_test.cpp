// The crash handler of the start-up thread, through the client's test build: a C++ exception and a
// hardware fault while a core runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "generate/sample_profile.h"
#include "net/tcp.h"
#include "support/core_harness.h"
#include "support/loopback_http_server.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// Each of the four runs (two faults, reporting on and off) is judged from outside the process: by
// exit status, port, standard error and report folder.
TEST(CrashHandler, AFaultOfTheStartupThreadIsReportedStopsTheCoreAndEndsWithStatusTwo) {
  if (!core_test::CoreAvailable()) GTEST_SKIP() << "the real core is not available";
  // One local server, shared by the four runs, answers all four check addresses.
  testing_support::LoopbackHttpServer site;
  site.SetReply(testing_support::HttpReply::Status(204));
  for (const std::string fault : {"exception", "fault"}) {
    for (bool reporting : {true, false}) {
      SCOPED_TRACE(fault + (reporting ? " with reporting" : " without reporting"));
      // A fresh folder for each run: the run without reporting follows the one with it, and a
      // crash report left over from that would break its count of zero.
      testing_support::Sandbox box;
      box.Write("HalvarnVPN/settings.json", std::string("{\"error_reporting\": ") + (reporting ? "true" : "false") +
                                                ", \"install_id\": \"0b5e6f10-1111-4222-8333-444455556666\"}");
      box.Write("HalvarnVPN/profile.json", generate_test::SampleProfileJSON("127.0.0.1"));
      const int mixed = *net::FreePort();
      auto r = testing_support::Run(
          {.argv = {testing_support::BinPath("halvarn-vpn-seams"), "-no-tun", std::to_string(mixed), "-check-urls",
                    site.URL("/a") + "," + site.URL("/b") + "," + site.URL("/c") + "," + site.URL("/d")},
           .env = {{"LOCALAPPDATA", box.Path()},
                   {"HALVARN_TEST_FAULT", "connected-" + fault},
                   {"HALVARN_TEST_STDIO_TRAY", "1"}},
           .timeoutMs = 60000});
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_FALSE(core_test::TryConnect(mixed, 500ms)) << "the core outlived the crash";
      // Without this, the port check above would also pass if no core had ever started.
      EXPECT_NE(r.err.find("seams: the core answers"), std::string::npos) << "a core was running: " << r.err;
      // Other reports of the run (a failing check, say) may be queued too; exactly one is the crash.
      std::vector<nlohmann::json> crashes;
      size_t all = 0;
      auto names = base::ListDir(box / "HalvarnVPN/reports", ".json");
      // A folder that cannot be listed counts as empty: that suits a run without reporting, while
      // a run with reporting then fails the count of crashes below.
      for (const std::string& name : names ? *names : std::vector<std::string>{}) {
        ++all;
        auto j = nlohmann::json::parse(*base::ReadFile(box / ("HalvarnVPN/reports/" + name)));
        if (j["error_type"] == "crash") crashes.push_back(j);
      }
      if (!reporting) {
        EXPECT_EQ(all, 0u) << "no report at all without consent";
      }
      // Asserted, not expected, because crashes[0] is read next; a wrong count ends the whole
      // test, so the remaining combinations do not run.
      ASSERT_EQ(crashes.size(), reporting ? 1u : 0u);
      if (reporting) {
        const std::string detail = crashes[0]["detail"];
        EXPECT_TRUE(detail.starts_with("launcher panic: ")) << detail;
        // The message text is checked for the thrown exception alone; the hardware fault is held
        // to the prefix, the line break and the summary.
        if (fault == "exception") {
          EXPECT_NE(detail.find("test fault on the start-up thread"), std::string::npos) << detail;
        }
        EXPECT_NE(detail.find('\n'), std::string::npos) << "a stack trace follows";
        EXPECT_NE(detail.find("Tessevo 连接走向"), std::string::npos) << "the tail starts with the probe summary";
      }
    }
  }
}

}  // namespace
