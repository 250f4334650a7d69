// Opening a web page in the user's own browser, as the user and not as the elevated client.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Opens url in the desktop user's default browser without waiting. Windows: through the desktop
// shell (Explorer's own process runs the open, so the browser is never elevated). Linux:
// `xdg-open` when a desktop session is present, run as the user who invoked the client through
// sudo (SUDO_USER) when there is one; without a desktop the address is printed on standard error
// for the user to open.
base::Result<void> OpenPageForUser(const std::string& url);

// Linux: the command OpenPageForUser runs for url, given the invoking user's name (empty when the
// client was not started through sudo, or by root itself).
std::vector<std::string> BrowserCommand(const std::string& url, const std::string& sudoUser);

}  // namespace platform
