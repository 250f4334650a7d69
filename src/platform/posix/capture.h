// Running a helper program and taking what it prints (POSIX only).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Runs the program (looked up on PATH) with standard input and error on the null device and
// returns its standard output; an error when it cannot be started or exits with a failure.
base::Result<std::string> RunCaptured(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
