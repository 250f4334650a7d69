// Environment variables and well-known folders of the running process.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> Getenv(const std::string& name);
// Full path of the running executable; empty when it cannot be found.
std::string ExecutablePath();
// The per-user roaming configuration folder ("AppData" on Windows, XDG_CONFIG_HOME or
// ~/.config elsewhere); empty when unknown.
std::string UserConfigDir();

}  // namespace platform
