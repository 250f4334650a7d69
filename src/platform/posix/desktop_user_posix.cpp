#include "platform/desktop_user.h"

namespace platform {

// Linux has no elevation of a desktop's program into another account: a client started with
// sudo is root's on purpose, and its folder follows that account's environment.
bool RunsAsDesktopUser() { return true; }

}  // namespace platform
