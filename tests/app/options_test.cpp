#include <gtest/gtest.h>

#include "app/options.h"

namespace {

TEST(CommandLine, Table) {
  using app::ParseOutcome;
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string import;
    bool connect;
  };
  const std::vector<Case> cases = {
      {{}, ParseOutcome::Ok, "", false},
      {{"-import", "vless://x"}, ParseOutcome::Ok, "vless://x", false},
      {{"--import=a=b"}, ParseOutcome::Ok, "a=b", false},
      {{"--import", "-connect"}, ParseOutcome::Ok, "-connect", false},
      {{"-connect"}, ParseOutcome::Ok, "", true},
      {{"--connect=false"}, ParseOutcome::Ok, "", false},
      {{"-connect=T", "-import="}, ParseOutcome::Ok, "", true},
      {{"-connect", "file.json"}, ParseOutcome::Ok, "", true},  // the switch takes no next argument
      {{"stop", "-connect"}, ParseOutcome::Ok, "", false},
      {{"--", "-connect"}, ParseOutcome::Ok, "", false},
      {{"-", "-connect"}, ParseOutcome::Ok, "", false},
      {{"-import", "a", "-import", "b"}, ParseOutcome::Ok, "b", false},
      {{"-conect"}, ParseOutcome::Malformed, "", false},
      {{"-import"}, ParseOutcome::Malformed, "", false},
      {{"-connect=maybe"}, ParseOutcome::Malformed, "", false},
      {{"---connect"}, ParseOutcome::Malformed, "", false},
      {{"-=x"}, ParseOutcome::Malformed, "", false},
      {{"-h"}, ParseOutcome::Help, "", false},
      {{"--help"}, ParseOutcome::Help, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    app::CommandLine cl;
    std::string error;
    EXPECT_EQ(app::ParseCommandLine(c.args, cl, error), c.outcome);
    if (c.outcome == ParseOutcome::Ok) {
      EXPECT_EQ(cl.Import, c.import);
      EXPECT_EQ(cl.Connect, c.connect);
    }
    if (c.outcome == ParseOutcome::Malformed) {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
