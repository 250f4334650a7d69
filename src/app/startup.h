// Process start-up: command line, install and data folders, settings, and the import road.
#pragma once

#include <string>
#include <vector>

namespace app {

inline constexpr const char* kPlatform = HALVARN_PLATFORM_NAME;
inline constexpr const char* kClientVersion = HALVARN_CLIENT_VERSION;
inline constexpr const char* kCoreVersion = HALVARN_CORE_VERSION;
inline constexpr const char* kDataFolderName = "HalvarnVPN";
inline constexpr const char* kTitle = "Tessevo";

// The data folder recorded once at start-up.
const std::string& DataDir();
const std::string& InstallDir();

// Chooses the data folder: LOCALAPPDATA when non-empty, else the per-user configuration folder,
// joined with "HalvarnVPN" (a relative folder when neither is known).
std::string ChooseDataDir();

// Runs the client with its arguments (argv[0] is the program) and returns the exit status.
int Main(const std::vector<std::string>& argv);

// Flushes the standard streams and ends the process at once, without running destructors under
// tasks that may still be working.
[[noreturn]] void EndProcess(int status);

}  // namespace app
