// The last-chance handler that turns a fault of the start-up thread into a crash report.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Runs body on the calling thread. When it throws, or when this thread meets a hardware fault
// (invalid memory access, illegal instruction, division by zero, abort) while it runs,
// onCrash gets "launcher panic: <description>\n<stack trace>" on a task where ordinary work is
// safe, and the process then ends with status 2. Faults of other threads are not caught here.
// Returns body's result otherwise.
int RunGuarded(const std::function<int()>& body, const std::function<void(const std::string&)>& onCrash);

}  // namespace platform
