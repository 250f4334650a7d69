// The sign-in page opens as the user who started the client through sudo, never as root: a
// browser run as root refuses to start or runs with root's profile and rights.
#include "platform/browser.h"

#include <gtest/gtest.h>

namespace {

TEST(BrowserCommand, RunsAsTheInvokingUser) {
  const std::string url = "http://10.77.0.1/login?from=150.109.0.10";
  struct Case {
    std::string sudoUser;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"alice", {"runuser", "-u", "alice", "--", "xdg-open", url}},
      {"", {"xdg-open", url}},
      {"root", {"xdg-open", url}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::BrowserCommand(url, c.sudoUser), c.want) << c.sudoUser;
}

}  // namespace
