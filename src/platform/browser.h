// Opening a web page in the user's own browser, as the user and not as the elevated client.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Opens url in the desktop user's default browser without waiting. Windows: through the desktop
// shell (Explorer's own process runs the open, so the browser is never elevated). Linux: the
// system's own `xdg-open` (never one found through PATH) when a desktop session is present, run
// as the user who started the client through sudo or pkexec when there is one (their uid, gid,
// groups and home); without a desktop the address is printed on standard error for the user to
// open.
base::Result<void> OpenPageForUser(const std::string& url);

}  // namespace platform
