#include <cstdio>

#include "platform/browser.h"
#include "platform/env.h"
#include "platform/process.h"

namespace platform {

std::vector<std::string> BrowserCommand(const std::string& url, const std::string& sudoUser) {
  // A browser started as root would refuse to run, or run with root's profile and rights.
  if (!sudoUser.empty() && sudoUser != "root") return {"runuser", "-u", sudoUser, "--", "xdg-open", url};
  return {"xdg-open", url};
}

base::Result<void> OpenPageForUser(const std::string& url) {
  const bool desktop =
      !Getenv("DISPLAY").value_or("").empty() || !Getenv("WAYLAND_DISPLAY").value_or("").empty();
  if (desktop && OnSearchPath("xdg-open")) {
    const std::vector<std::string> cmd = BrowserCommand(url, Getenv("SUDO_USER").value_or(""));
    if (LaunchDetached(cmd[0], {cmd.begin() + 1, cmd.end()})) return {};
  }
  const std::string line = "Tessevo: 请在浏览器中打开 " + url + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return {};
}

}  // namespace platform
