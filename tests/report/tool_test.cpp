// The maintenance tool's report commands, run as real processes.
#include <gtest/gtest.h>

#include "report/scrub.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using testing_support::BinPath;
using testing_support::Run;
using testing_support::RunResult;

// Takes the arguments by value so the program's path can go in front of them as argv[0]. Each call
// is a fresh process with the input as its standard input.
RunResult tool(std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(), BinPath("halvarn-vpn-tool"));
  return Run({.argv = args, .input = std::move(input)});
}

TEST(ToolScrub, StandardInputThroughScrubNothingAdded) {
  // Of the two secrets only the ten-character one is redacted; the three-character "abc" comes
  // through unchanged. The CR LF and the missing final line feed are kept too.
  const RunResult r = tool({"scrub", "--secret", "SECRETPW99", "--secret", "abc"},
                           "pw SECRETPW99 abc from 203.0.113.7\r\nlookup example.com");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pw <redacted> abc from 203.0.x.x\r\nlookup <host>");

  using namespace std::string_literals;
  // The s suffix keeps the text after the zero byte; a plain literal would end the string there.
  const std::string raw = "bytes \xff\xfe\x00 uuid=550e8400-e29b-41d4-a716-446655440000\n"s;
  const RunResult bin = tool({"scrub"}, raw);
  EXPECT_EQ(bin.out, report::Scrub(raw, {}));
}

TEST(ToolScrub, RejectsUnknownArguments) {
  EXPECT_EQ(tool({"scrub", "--bogus"}).status, 2);
  EXPECT_EQ(tool({"scrub", "--secret"}).status, 2);
}

TEST(ToolClassify, OneLinePerInputLine) {
  const RunResult r = tool({"classify"},
                           "INFO started\n"
                           "ERROR panic: x\n"
                           "\n"
                           "WARN router: no route\r\n"
                           "error outbound/vless[proxy]: dial tcp: i/o timeout");
  EXPECT_EQ(r.status, 0) << r.err;
  // Output line n answers input line n, so a line with no class, blank or not, still yields an
  // empty line.
  EXPECT_EQ(r.out, "\ncrash\n\nrouting_fail\nconnect_fail\n");
  EXPECT_EQ(tool({"classify"}, "").out, "");
}

TEST(ToolTail, LastLinesEachWithALineFeed) {
  testing_support::Sandbox box;
  box.Write("core.log", "one\r\n\n two\nthree\n   \nfour");
  // Blank lines are dropped before counting: "one", " two", "three" and "four" remain, and the
  // last three are printed, indentation kept.
  EXPECT_EQ(tool({"tail", box / "core.log", "3"}).out, " two\nthree\nfour\n");
  const RunResult missing = tool({"tail", box / "absent.log", "3"});
  // An absent log is an empty result, while a missing or negative count is a usage error.
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(tool({"tail", box / "core.log"}).status, 2);
  EXPECT_EQ(tool({"tail", box / "core.log", "-1"}).status, 2);
}

}  // namespace
