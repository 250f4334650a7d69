/*
 * Opens a path through xdg-open in a desktop session, and otherwise prints it to standard error.
 */
#include <cstdio>

#include "platform/env.h"
#include "platform/launcher.h"
#include "platform/process.h"

namespace platform {

void OpenForUser(OpenAs, const std::string& path) {
  const bool desktop = !Getenv("DISPLAY").value_or("").empty() || !Getenv("WAYLAND_DISPLAY").value_or("").empty();
  // A failed launch also falls through to the printed line.
  if (desktop && OnSearchPath("xdg-open") && LaunchDetached("xdg-open", {path})) return;
  const std::string line = "Tessevo: " + path + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
