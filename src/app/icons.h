// The two tray icons built into the program, as complete ICO files.
#pragma once

#include <string_view>

namespace app {

std::string_view IconConnected();  // green disc: shown while connected
std::string_view IconIdle();       // grey disc: every other state; also the application icon

}  // namespace app
