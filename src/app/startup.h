// Process start-up: command line, folders, the long-lived objects, the import road and the tray road.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "runner/runner.h"

namespace report {
class Reporter;
}

namespace app {

class TrayMenu;

inline constexpr const char* kPlatform = HALVARN_PLATFORM_NAME;
inline constexpr const char* kClientVersion = HALVARN_CLIENT_VERSION;
inline constexpr const char* kCoreVersion = HALVARN_CORE_VERSION;
inline constexpr const char* kCoreProgram = HALVARN_CORE_PROGRAM;
inline constexpr const char* kDataFolderName = "HalvarnVPN";
inline constexpr const char* kTitle = "Tessevo";

// The data folder recorded once at start-up.
const std::string& DataDir();
const std::string& InstallDir();

// Chooses the data folder: LOCALAPPDATA when non-empty, else the per-user configuration folder,
// joined with "HalvarnVPN" (a relative folder when neither is known).
std::string ChooseDataDir();

// What a test build of the program puts in place of the shipped behaviour; the shipped program
// passes none.
struct Hooks {
  // Makes the tray kit; the platform's by default.
  std::function<std::unique_ptr<platform::TrayKit>()> newTrayKit;
  // Changes the runner's configuration before the runner is made from it.
  std::function<void(runner::RunConfig&)> configure;
  // Runs on the start-up thread once the runner exists, inside the crash handler's guard.
  std::function<void(const std::shared_ptr<runner::Runner>&)> afterStartup;
  // Names the single-instance claim (platform::ClaimSingleInstance): empty, as shipped, for the
  // one client per machine; a test build gives each test's client a claim of its own.
  std::string instanceScope;
  // Opens a portal's sign-in page in place of the platform's (platform::OpenPageForUser).
  std::function<void(const std::string& url)> openPage;
};

// Runs the client with its arguments (argv[0] is the program) and returns the exit status.
int Main(const std::vector<std::string>& argv, const Hooks& hooks = {});

// The tray road: the tray on kit, with menu's ready step, until the tray has ended. The runner is
// stopped once on the way out: by the menu's quit item (which stops it before the icon goes), or
// here when the session ends without a Quit. The machine's listeners end before that stop; the
// reporter's delivery passes (one now, then one every passInterval) end after it and have ended
// when this returns. The menu has been ended by then (TrayMenu::End), so its tasks end too.
int RunTray(platform::TrayKit& kit, TrayMenu& menu, const std::shared_ptr<runner::Runner>& runner,
            const std::shared_ptr<report::Reporter>& reporter, bool connect);

// Flushes the standard streams and ends the process at once, without running destructors under
// tasks that may still be working.
[[noreturn]] void EndProcess(int status);

}  // namespace app
