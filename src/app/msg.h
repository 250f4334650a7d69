// The client's one way to show a message box.
#pragma once

#include <functional>
#include <string>

#include "base/stop_signal.h"

namespace app {

// Shows a modal box titled title with an error or information icon; returns when it is closed.
// On Linux the box is a line on standard error. A box shown with a cancel closes once cancel is
// closed, and is not shown when it already is (see platform::ShowMessageBox).
void msg(const std::string& title, const std::string& text, bool error,
         const base::StopSignal* cancel = nullptr);

// Takes the place of the real box. Only test builds install one; the shipped program never does.
using MessageHook = std::function<void(const std::string& title, const std::string& text, bool error)>;
void SetMessageHook(MessageHook hook);

}  // namespace app
