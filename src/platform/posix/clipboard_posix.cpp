#include "platform/clipboard.h"
#include "platform/posix/capture.h"
#include "platform/env.h"
#include "platform/process.h"

namespace platform {

base::Result<std::string> ClipboardText() {
  // The client runs as root with the user's environment: a tool found through the user's PATH
  // would be whatever the user (or any program of theirs) put there. Only the system's own
  // copies run, found once.
  static const std::string wlPaste = SystemProgram("wl-paste");
  static const std::string xclip = SystemProgram("xclip");
  // And as the user whose display it is, not as root.
  const std::optional<Identity> user = DesktopUser();
  const Identity* as = user ? &*user : nullptr;
  if (!Getenv("WAYLAND_DISPLAY").value_or("").empty() && !wlPaste.empty()) {
    return RunCaptured(wlPaste, {"--no-newline", "--type", "text"}, as);
  }
  if (!Getenv("DISPLAY").value_or("").empty() && !xclip.empty()) {
    return RunCaptured(xclip, {"-o", "-selection", "clipboard"}, as);
  }
  return base::Fail(base::ErrorKind::NotSupported, "no clipboard");
}

}  // namespace platform
