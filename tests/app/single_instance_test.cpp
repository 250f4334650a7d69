// One client at a time, through the client's test build: a second tray copy says so and ends
// with status 0, an import still goes through, and the place is free again once the first ends.
// The first start of the copy also adds the core's firewall rule where the system has one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core_firewall.h"
#include "base/files.h"
#include "base/strings.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;

const std::string kLink =
    "vless://bf000d23-0752-40b4-affe-68f7707a9661@vpn.example.net:8443?security=reality&"
    "sni=www.example.com&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0123abcd&type=tcp";

// Every process a test starts through one Client shares this sandbox, so the copies compete for
// the same place and add their boxes to one sink file.
struct Client {
  testing_support::Sandbox box;

  testing_support::RunSpec launch(std::vector<std::string> args) const {
    testing_support::RunSpec run;
    run.argv = {testing_support::BinPath("halvarn-vpn-seams")};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = {{"LOCALAPPDATA", box.Path()},
               {"HALVARN_TEST_STDIO_TRAY", "1"},
               {"HALVARN_MSG_SINK", box / "boxes.jsonl"}};
    run.timeoutMs = 60000;
    return run;
  }
  // The sink holds one JSON object per line. A sink that can't be read counts as no boxes, and the
  // empty piece after a final newline is skipped because parsing it would throw.
  std::vector<std::string> boxTexts() const {
    std::vector<std::string> out;
    for (const std::string& line : base::Split(base::ReadFile(box / "boxes.jsonl").value_or(""), '\n')) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line)["text"]);
    }
    return out;
  }
};

TEST(SingleInstance, ASecondTrayCopyEndsAndAnImportStillWorks) {
  Client c;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : "after the first copy quit");
    auto run = c.launch({});
    run.keepInputOpen = true;
    auto first = testing_support::Start(run);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(testing_support::WaitForOutput(*first, "○ 未连接", 60s)) << first->Errors();

    auto second = testing_support::Run(c.launch({"-connect"}));
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "") << "the second copy never showed a tray";
    auto imported = testing_support::Run(c.launch({"-import", kLink}));
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_TRUE(base::FileExists(c.box / "HalvarnVPN/profile.json"));

    EXPECT_TRUE(first->Write("退出\n"));
    first->CloseInput();
    const auto done = first->Wait();
    EXPECT_EQ(done.status, 0) << done.out << done.err;
  }
  // Where the system has netsh (Windows), the first start of a copy without an installer adds the
  // core's firewall rule and says so once, beside the tray and so at no fixed place among the rest.
  std::vector<std::string> boxes = c.boxTexts();
  const auto notices = std::erase(boxes, std::string(app::kCoreFirewallNotice));
  EXPECT_EQ(notices, app::SystemNetsh() ? 1u : 0u);
  EXPECT_EQ(boxes, (std::vector<std::string>{"Tessevo 已在运行。", "配置已导入。", "Tessevo 已在运行。",
                                             "配置已导入。"}));
}

}  // namespace
