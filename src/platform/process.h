// Child processes: the contained core with its merged output pipe, hidden system commands, and
// programs opened for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// How a process ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal (POSIX only)
  uint32_t code = 0;      // the exit code, or the signal number when signaled

  // "<nil>" for a clean exit; "exit status N" (decimal below 65536, else "0x" and lower-case hex);
  // "signal: NAME" for a signal.
  std::string Text() const;
};

// A launched core. Every operation may be called from any task; Wait from one task at a time.
class Process {
 public:
  virtual ~Process() = default;
  virtual int Pid() const = 0;
  // Reads the merged standard output and error: bytes read (> 0), 0 at the end, < 0 on error.
  virtual long ReadOutput(char* buf, size_t len) = 0;
  // Waits until the process has ended. Whatever it left running in its process group (POSIX) or
  // in the client's job (Windows) is killed before the process is reaped.
  virtual ExitStatus Wait() = 0;
  // Asks the process to end: SIGTERM to its process group on POSIX (the core then takes its
  // routes down); CTRL_BREAK_EVENT to its process group on Windows (the same for the core there),
  // or TerminateProcess at once where the event cannot be sent. Does nothing once the process has
  // been reaped.
  virtual void Terminate() = 0;
  // Ends it at once: SIGKILL to the group, TerminateProcess on Windows.
  virtual void Kill() = 0;
};

// Launches the core: standard input from the null device, standard output and error into one
// pipe whose write end is the only descriptor it inherits, no window, its own process group, and
// inside the containment of InitContainment (it never runs outside it).
// With asUser, on Linux, a root client started through sudo or pkexec runs the core as that user
// (their uid, gid and groups): a proxy-only core needs no privilege. Ignored elsewhere and where
// there is no such user.
base::Result<std::shared_ptr<Process>> LaunchCore(const std::string& program,
                                                  const std::vector<std::string>& args, bool asUser = false);

// The folder a proxy-only core that runs as the user (LaunchCore's asUser) keeps its
// configuration and cache in: that user's alone, /run/user/UID/halvarn-core when the system keeps
// a runtime folder for them, else /tmp/halvarn-core-UID made for them (refused when someone
// else made it, or it is a link). Nothing where the core runs as the client does: no such user,
// or Windows.
std::optional<std::string> CoreUserFolder();
// Writes name into that folder afresh, as the user's own file readable by them alone, never
// through whatever stood at the name; returns its path.
base::Result<std::string> WriteCoreUserFile(const std::string& name, std::string_view bytes);

// Runs a system command hidden, without a window and without inheriting anything, and waits for
// it. Its output is discarded; a command that cannot be started gives -1.
int RunHidden(const std::string& program, const std::vector<std::string>& args);

// Starts a program for the user (an editor, the file manager) and does not wait for it.
base::Result<void> LaunchDetached(const std::string& program, const std::vector<std::string>& args);

// True when the program can be found on the executable search path (or is a path that exists).
// Only absolute folders of the search path count: an empty or relative entry would mean the
// current folder, which anyone may fill.
bool OnSearchPath(const std::string& program);

// The full path of a program that comes with the operating system, found only in the system's
// own folders and never through the search path or the current folder: on Windows the system
// folder (GetSystemDirectoryW), or the Windows folder for explorer.exe; elsewhere the first of
// /usr/bin, /bin, /usr/sbin and /sbin that holds it. Empty when there is none.
std::string SystemProgram(const std::string& name);

}  // namespace platform
