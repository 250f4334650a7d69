#include "platform/launcher.h"
#include "platform/process.h"

namespace platform {

void OpenForUser(OpenAs as, const std::string& path) {
  // By full path: the client runs elevated, and a search would try its own folder first. A
  // viewer that cannot start shows nothing, which the user sees at once; there is nothing the
  // client could undo or retry.
  (void)LaunchDetached(SystemProgram(as == OpenAs::Editor ? "notepad.exe" : "explorer.exe"), {path});
}

}  // namespace platform
