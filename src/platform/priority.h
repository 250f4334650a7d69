// The client's own scheduling priority, whoever started it.
#pragma once

namespace platform {

// Puts the calling process at normal priority: the Task Scheduler starts a task's program below
// normal (CPU, and on Windows 8 and later its memory pages too) unless its definition says
// otherwise, and a task changed by hand may say so. Windows only; elsewhere nothing changes, since
// a niced process cannot raise itself without privilege and nothing here starts the client niced.
// Failures are silent: the client runs either way.
void RunAtNormalPriority();

}  // namespace platform
