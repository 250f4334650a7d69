// The operating system's modal message box.
#pragma once

#include <string>

#include "base/stop_signal.h"

namespace platform {

// Shows a modal box with an error or information icon and returns when the user closes it. With
// cancel, the box closes as if its user had closed it once cancel is closed, and is not shown at
// all when cancel already is: what shows it can then be waited for.
void ShowMessageBox(const std::string& title, const std::string& text, bool error,
                    const base::StopSignal* cancel = nullptr);

}  // namespace platform
