// The operating system's name and version, as error reports carry it.
#pragma once

#include <string>

namespace platform {

// "Windows 10.0.19045" from RtlGetVersion (the true version, whatever the compatibility settings
// say); elsewhere the kernel's name and release, e.g. "Linux 6.1.0-13-amd64".
std::string OSVersionText();

}  // namespace platform
