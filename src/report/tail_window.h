// Reading the end of a file that another handle may still be writing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace report {

// The file's last maxBytes bytes (or all of it when smaller), read through a handle that lets
// other handles keep writing; nullopt when the file cannot be opened, sized or read.
std::optional<std::string> ReadFileWindow(const std::string& path, size_t maxBytes);

}  // namespace report
