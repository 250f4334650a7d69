// The client's job object with kill-on-close, shared by the process launcher.
#pragma once

#include <windows.h>

namespace platform {

// The job every core is put into; nullptr when it could not be made.
HANDLE ClientJob();

}  // namespace platform
