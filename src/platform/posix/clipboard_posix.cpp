/*
 * Picks a helper by session variable and search path, Wayland first; once one is picked, its
 * failure is returned and the other is not tried.
 */
#include "platform/clipboard.h"
#include "platform/posix/capture.h"
#include "platform/env.h"
#include "platform/process.h"

namespace platform {

base::Result<std::string> ClipboardText() {
  // An empty variable counts as unset.
  if (!Getenv("WAYLAND_DISPLAY").value_or("").empty() && OnSearchPath("wl-paste")) {
    return RunCaptured("wl-paste", {"--no-newline", "--type", "text"});
  }
  if (!Getenv("DISPLAY").value_or("").empty() && OnSearchPath("xclip")) {
    return RunCaptured("xclip", {"-o", "-selection", "clipboard"});
  }
  return base::Fail(base::ErrorKind::NotSupported, "no clipboard");
}

}  // namespace platform
