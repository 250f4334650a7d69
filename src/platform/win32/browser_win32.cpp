// The page opens through the desktop shell: the client runs elevated, and a browser it started
// itself would run elevated too. The shell's ShellExecute runs in Explorer's own process, as the
// desktop user (the same way the viewers start; see launcher_win32.h).
#include "platform/browser.h"
#include "platform/win32/launcher_win32.h"

namespace platform {

base::Result<void> OpenPageForUser(const std::string& url) {
  // Never started here instead: a browser of the elevated client's would run elevated.
  if (!launcher_win32::OpenThroughShell(url, {})) return base::Fail("open " + url + ": no desktop shell opened it");
  return {};
}

}  // namespace platform
