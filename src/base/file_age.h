// How long ago a file was last written, as the file system records it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace base {

// Now minus the file's last write time (negative when the clock has been set back since); nullopt
// when the file cannot be examined.
std::optional<std::chrono::seconds> FileAge(const std::string& path);

}  // namespace base
