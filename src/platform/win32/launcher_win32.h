// How a viewer for the user is started on Windows: through the desktop's own shell, else directly.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform::launcher_win32 {

enum class Route { DesktopShell, Direct };

// Starts program with args for the person at the desktop. Through the shell that draws the
// desktop (its IShellDispatch2::ShellExecute), the program runs as that shell runs: unelevated,
// as the desktop's user, whatever this process's rights. Only when useShell is false or no shell
// answers (none runs, or this session has none) is it started directly, as this process runs.
base::Result<Route> StartViewer(const std::string& program, const std::vector<std::string>& args,
                                bool useShell);

// Has the desktop's shell open file (a program, a document, a web address) with args, as the
// desktop's user; false when no desktop shell answers or it refuses. Nothing is started here.
bool OpenThroughShell(const std::string& file, const std::vector<std::string>& args);

}  // namespace platform::launcher_win32
