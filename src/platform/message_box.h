// The operating system's modal message box.
#pragma once

#include <string>

namespace platform {

// Shows a modal box with an error or information icon and returns when the user closes it.
void ShowMessageBox(const std::string& title, const std::string& text, bool error);

}  // namespace platform
