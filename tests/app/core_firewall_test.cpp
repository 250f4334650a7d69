// The core's inbound firewall rule: what netsh is told, and when a client adds the rule itself.
#include "app/core_firewall.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/files.h"
#include "support/sandbox.h"

namespace {

using Args = std::vector<std::string>;

const std::string kCore = "C:\\Program Files\\Tessevo\\sing-box.exe";

// The delete arguments carry only the name and the program, so a rule of the same name for another
// path does not match them. The path contains a space yet stays one unquoted element of the list.
TEST(CoreFirewall, RuleArguments) {
  EXPECT_EQ(app::CoreFirewallAddArgs(kCore),
            (Args{"advfirewall", "firewall", "add", "rule", "name=Tessevo core", "dir=in", "action=allow",
                  "program=C:\\Program Files\\Tessevo\\sing-box.exe", "enable=yes", "profile=any"}));
  EXPECT_EQ(app::CoreFirewallDeleteArgs(kCore),
            (Args{"advfirewall", "firewall", "delete", "rule", "name=Tessevo core",
                  "program=C:\\Program Files\\Tessevo\\sing-box.exe"}));
}

// Starts in a row from one data folder, each with what is beside the client and how netsh answers.
TEST(CoreFirewall, FirstStartOfEachCopy) {
  struct Start {
    std::string core;
    bool installed = false;  // the installer's uninstaller is beside the client
    int netshStatus = 0;
    bool noNetsh = false;
    // When a value is present, true means the rule was added by this start and false means netsh
    // was not called.
    std::optional<bool> added;  // nullopt: an error
    std::vector<Args> calls;
  };
  const std::string moved = "D:\\tools\\tessevo\\sing-box.exe";
  // The order matters, since each start sees what earlier ones left in the data folder. The failed
  // add in the first start is tried again in the second, and only after that success does the
  // third make no calls. Likewise the fourth and fifth starts must not mark the moved path as
  // done, or the sixth would not add its rule.
  const std::vector<Start> starts = {
      {.core = kCore,
       .netshStatus = 1,
       .added = std::nullopt,
       .calls = {app::CoreFirewallDeleteArgs(kCore), app::CoreFirewallAddArgs(kCore)}},
      {.core = kCore,
       .added = true,
       .calls = {app::CoreFirewallDeleteArgs(kCore), app::CoreFirewallAddArgs(kCore)}},
      {.core = kCore, .added = false, .calls = {}},
      {.core = moved, .noNetsh = true, .added = false, .calls = {}},
      {.core = moved, .installed = true, .added = false, .calls = {}},
      {.core = moved,
       .added = true,
       .calls = {app::CoreFirewallDeleteArgs(moved), app::CoreFirewallAddArgs(moved)}},
      {.core = moved, .added = false, .calls = {}},
  };
  testing_support::Sandbox box;
  const std::string data = box / "data";
  ASSERT_TRUE(base::MakeDirs(data));
  int n = 0;
  for (const Start& s : starts) {
    SCOPED_TRACE("start " + std::to_string(++n));
    // A new folder for each start keeps the Uninstall.exe of the fifth from making the sixth look
    // installed too.
    const std::string install = box / ("install" + std::to_string(n));
    ASSERT_TRUE(base::MakeDirs(install));
    if (s.installed) box.Write("install" + std::to_string(n) + "/Uninstall.exe", "");
    std::vector<Args> calls;
    app::NetshRunner netsh = [&](const Args& args) {
      calls.push_back(args);
      // Element 2 is the verb, "add" or "delete", so netshStatus affects the add alone and the
      // delete succeeds in every start.
      return args[2] == "add" ? s.netshStatus : 0;
    };
    const auto got = app::EnsureCoreFirewallRule(install, data, s.core, s.noNetsh ? nullptr : netsh);
    EXPECT_EQ(got.has_value(), s.added.has_value());
    if (got && s.added) {
      EXPECT_EQ(*got, *s.added);
    }
    EXPECT_EQ(calls, s.calls);
  }
}

}  // namespace
