// A client that finds the machine's claim held from another session (another user's client on
// the one adapter) says so and ends, and says it in the words for that case.
#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/win32/single_instance_win32.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

TEST(AnotherSession, AClientHeldFromAnotherSessionIsNamedAsSuch) {
  testing_support::Sandbox box;
  // The claim as another session's client leaves it seen from here: the global mutex alone.
  HANDLE other =
      CreateMutexW(nullptr, FALSE, platform::single_instance_win32::ClaimName(box.Path(), true).c_str());
  ASSERT_NE(other, nullptr);
  testing_support::RunSpec run;
  run.argv = {testing_support::BinPath("halvarn-vpn-seams"), "-connect"};
  run.env = {{"LOCALAPPDATA", box.Path()},
             {"HALVARN_TEST_STDIO_TRAY", "1"},
             {"HALVARN_MSG_SINK", box / "boxes.jsonl"}};
  run.timeoutMs = 60000;
  auto second = testing_support::Run(run);
  CloseHandle(other);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "") << "the second copy never showed a tray";
  auto boxes = base::ReadFile(box / "boxes.jsonl");
  ASSERT_TRUE(boxes);
  const std::string text = nlohmann::json::parse(boxes->substr(0, boxes->find('\n')))["text"];
  EXPECT_EQ(text.rfind("Tessevo 已在这台电脑的另一个用户会话中运行。", 0), 0u) << text;
}

}  // namespace
