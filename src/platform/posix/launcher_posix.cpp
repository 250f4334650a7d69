#include <cstdio>

#include "platform/env.h"
#include "platform/launcher.h"
#include "platform/process.h"

namespace platform {

void OpenForUser(OpenAs, const std::string& path) {
  // The system's own xdg-open, found once: the user's PATH is the user's to fill, and the client
  // runs as root.
  static const std::string xdgOpen = SystemProgram("xdg-open");
  const bool desktop = !Getenv("DISPLAY").value_or("").empty() || !Getenv("WAYLAND_DISPLAY").value_or("").empty();
  if (desktop && !xdgOpen.empty() && LaunchDetached(xdgOpen, {path})) return;
  const std::string line = "Tessevo: " + path + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
