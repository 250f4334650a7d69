/*
 * Checks how the client's command line is parsed, by running a table of argument lists through
 * app::ParseCommandLine. Each row gives the expected outcome and, for a successful parse, the
 * import value and the connect and log-on switches. Options whose values have no column in the
 * table are checked after the parse by conditions that look at the first argument of the row. A
 * row that uses such an option therefore has to put it first to have its value checked.
 */
#include <gtest/gtest.h>

#include "app/options.h"
#include "base/strings.h"
#include "platform/logon_task.h"

namespace {

TEST(CommandLine, Table) {
  using app::ParseOutcome;
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    // This and the two switches below are compared only when the outcome is Ok; in Malformed and
    // Help rows they are just fillers.
    std::string import;
    bool connect;
    bool logon = false;
  };
  // Options take one or two dashes, and a value follows either "=" or as the next argument. Only
  // the first "=" splits, so "--import=a=b" yields "a=b", and a value option takes the next
  // argument even if it looks like a switch. Parsing stops at the first plain word, "-" or "--",
  // which is why -connect has no effect after them.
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
      // What the log-on task passes: connect, and know that the log-on started the client.
      {base::Split(platform::kLogonTaskArguments, ' '), ParseOutcome::Ok, "", true, true},
      {{"-logon=false", "-connect"}, ParseOutcome::Ok, "", true, false},
      {{"--logon"}, ParseOutcome::Ok, "", false, true},
      {{"-logon=maybe"}, ParseOutcome::Malformed, "", false},
      {{"-logon-task", "on"}, ParseOutcome::Ok, "", false},
      {{"-logon-task=off"}, ParseOutcome::Ok, "", false},
      {{"-logon-task=query"}, ParseOutcome::Ok, "", false},
      {{"-logon-task=yes"}, ParseOutcome::Malformed, "", false},
      {{"-logon-task"}, ParseOutcome::Malformed, "", false},
      {{"-conect"}, ParseOutcome::Malformed, "", false},
      {{"-import"}, ParseOutcome::Malformed, "", false},
      {{"-connect=maybe"}, ParseOutcome::Malformed, "", false},
      {{"---connect"}, ParseOutcome::Malformed, "", false},
      {{"-=x"}, ParseOutcome::Malformed, "", false},
      {{"-h"}, ParseOutcome::Help, "", false},
      {{"--help"}, ParseOutcome::Help, "", false},
      {{"-no-tun", "1080"}, ParseOutcome::Ok, "", false},
      {{"--no-tun=65535", "-connect"}, ParseOutcome::Ok, "", true},
      {{"-no-tun", "0"}, ParseOutcome::Malformed, "", false},
      {{"-no-tun", "65536"}, ParseOutcome::Malformed, "", false},
      {{"-no-tun", "+80"}, ParseOutcome::Malformed, "", false},
      {{"-no-tun", "x"}, ParseOutcome::Malformed, "", false},
      {{"-no-tun"}, ParseOutcome::Malformed, "", false},
      {{"-check-urls", "http://a/1,http://b:80/2,http://c/,http://d/4"}, ParseOutcome::Ok, "", false},
      {{"-check-urls", "http://a/1,http://b/2,http://c/"}, ParseOutcome::Malformed, "", false},
      {{"-check-urls=http://a/1,https://b/2,http://c/,http://d/4"}, ParseOutcome::Malformed, "", false},
      {{"-check-urls", "http://a/1,http:///2,http://c/,http://d/4"}, ParseOutcome::Malformed, "", false},
      {{"-check-urls", "http://a/1,,http://c/,http://d/4"}, ParseOutcome::Malformed, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new object for each row keeps values parsed in one row out of the next.
    app::CommandLine cl;
    std::string error;
    EXPECT_EQ(app::ParseCommandLine(c.args, cl, error), c.outcome);
    if (c.outcome == ParseOutcome::Ok) {
      EXPECT_EQ(cl.Import, c.import);
      EXPECT_EQ(cl.Connect, c.connect);
      EXPECT_EQ(cl.Logon, c.logon);
    }
    if (c.outcome == ParseOutcome::Ok && !c.args.empty() && c.args[0].find("no-tun") != std::string::npos) {
      EXPECT_GT(cl.NoTunPort, 0);
    }
    if (c.outcome == ParseOutcome::Ok && !c.args.empty() && c.args[0] == "-check-urls") {
      // The expected list is fixed, so another accepted -check-urls row must use these same four
      // addresses or this comparison fails.
      EXPECT_EQ(cl.CheckURLs, (std::vector<std::string>{"http://a/1", "http://b:80/2", "http://c/", "http://d/4"}));
    }
    if (c.outcome == ParseOutcome::Ok && !c.args.empty() && c.args[0].starts_with("-logon-task")) {
      // With two arguments the value is the second, as in "-logon-task" "on"; with one it is the
      // text after "=", so "-logon-task=off" gives "off". A row joining the "=" form with a
      // further switch would be compared with that switch instead.
      EXPECT_EQ(cl.LogonTask, c.args.size() == 2 ? c.args[1] : c.args[0].substr(c.args[0].find('=') + 1));
    }
    if (c.outcome == ParseOutcome::Malformed) {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
