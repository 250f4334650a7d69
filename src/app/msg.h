// The client's one way to show a message box.
#pragma once

#include <string>

namespace app {

// Shows a modal box titled title with an error or information icon; returns when it is closed.
// When a sink file was named at start-up (whole-program tests), the box is appended to it as one
// JSON line instead of being shown.
void msg(const std::string& title, const std::string& text, bool error);

// Names the sink file ("" for real boxes). Read once at start-up from HALVARN_MSG_SINK.
void SetMessageSink(const std::string& path);

}  // namespace app
