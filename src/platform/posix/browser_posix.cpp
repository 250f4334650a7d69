#include <cstdio>

#include "platform/browser.h"
#include "platform/env.h"
#include "platform/posix/capture.h"
#include "platform/process.h"

namespace platform {

base::Result<void> OpenPageForUser(const std::string& url) {
  // The system's own xdg-open, found once, as for the viewers. A browser started as root would
  // refuse to run, or run with root's profile and rights: it runs as the user who started the
  // client through sudo or pkexec.
  static const std::string xdgOpen = SystemProgram("xdg-open");
  const bool desktop =
      !Getenv("DISPLAY").value_or("").empty() || !Getenv("WAYLAND_DISPLAY").value_or("").empty();
  if (desktop && !xdgOpen.empty()) {
    const auto user = DesktopUser();
    if (user ? LaunchDetachedAs(xdgOpen, {url}, *user).has_value() : LaunchDetached(xdgOpen, {url}).has_value())
      return {};
  }
  const std::string line = "Tessevo: 请在浏览器中打开 " + url + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return {};
}

}  // namespace platform
