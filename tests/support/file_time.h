// Setting a file's last write time, to make a file look as old as a test needs.
#pragma once

#include <chrono>
#include <string>

namespace testing_support {

// Sets the last write time to now minus age (a negative age lies in the future); false on failure.
bool SetFileAge(const std::string& path, std::chrono::seconds age);

}  // namespace testing_support
