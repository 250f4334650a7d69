#include <cstdio>

#include "platform/env.h"
#include "platform/launcher.h"
#include "platform/posix/capture.h"
#include "platform/process.h"

namespace platform {

void OpenForUser(OpenAs as, const std::string& path) {
  // The system's own xdg-open, found once: the user's PATH is the user's to fill, and the client
  // runs as root.
  static const std::string xdgOpen = SystemProgram("xdg-open");
  const bool desktop = !Getenv("DISPLAY").value_or("").empty() || !Getenv("WAYLAND_DISPLAY").value_or("").empty();
  if (desktop && !xdgOpen.empty()) {
    if (const auto user = DesktopUser()) {
      // An editor or a file manager started as root would run with root's rights and profile.
      // The client's files are root's alone, so the user is shown a copy of theirs; a folder is
      // opened as it is, and the user sees what they may see of it.
      const auto shown = as == OpenAs::Editor ? CopyForUser(path, *user) : base::Result<std::string>(path);
      if (shown && LaunchDetachedAs(xdgOpen, {*shown}, *user)) return;
    } else if (LaunchDetached(xdgOpen, {path})) {
      return;
    }
  }
  const std::string line = "Tessevo: " + path + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
