// Process start-up: command line, folders, the long-lived objects, the import road and the tray road.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "runner/runner.h"

namespace app {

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
  // Runs on the start-up thread once the runner exists, inside the crash handler's guard.
  std::function<void(runner::Runner&)> afterStartup;
};

// Runs the client with its arguments (argv[0] is the program) and returns the exit status.
int Main(const std::vector<std::string>& argv, const Hooks& hooks = {});

// Flushes the standard streams and ends the process at once, without running destructors under
// tasks that may still be working.
[[noreturn]] void EndProcess(int status);

}  // namespace app
