#include "platform/launcher.h"
#include "platform/process.h"

namespace platform {

void OpenForUser(OpenAs as, const std::string& path) {
  (void)LaunchDetached(as == OpenAs::Editor ? "notepad.exe" : "explorer.exe", {path});
}

}  // namespace platform
