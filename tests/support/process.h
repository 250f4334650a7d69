// Runs a real executable for whole-program tests and collects what it did.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int status = -1;       // exit status; -1 when it could not be started or was killed
  std::string out;       // standard output
  std::string err;       // standard error
  bool timedOut = false;
};

struct RunSpec {
  std::vector<std::string> argv;                                // argv[0] is the program path
  std::map<std::string, std::optional<std::string>> env;        // set (value) or removed (nullopt)
  std::string input;                                            // standard input
  bool keepInputOpen = false;  // standard input stays open after input, for Write
  int timeoutMs = 60000;
  // Windows: no console at all, so Interrupt cannot reach the child. For children a test kills
  // at random moments: under Wine a child killed while its console host starts up leaves that
  // host running, holding the test's output open.
  bool withoutConsole = false;
};

RunResult Run(const RunSpec& req);

// A child started in the background; its output is collected until it ends.
class Child {
 public:
  virtual ~Child() = default;
  // Asks the child to end (SIGTERM on POSIX, TerminateProcess on Windows).
  virtual void Terminate() = 0;
  // Ends the child at once, with no chance to finish anything (SIGKILL on POSIX, TerminateProcess
  // on Windows).
  virtual void Kill() = 0;
  // Asks the child to end as Ctrl-C at its console would: SIGINT on POSIX, a Ctrl-C event on the
  // child's own console on Windows. Go programs such as the core shut down cleanly on either.
  virtual void Interrupt() = 0;
  // Waits for the end (killing it at the request's timeout) and returns what it printed.
  virtual RunResult Wait() = 0;
  virtual int Pid() const = 0;
  // Writes to standard input (open only with keepInputOpen); false once it is closed.
  virtual bool Write(const std::string& text) = 0;
  virtual void CloseInput() = 0;
  // What the child has printed so far.
  virtual std::string Output() const = 0;
  virtual std::string Errors() const = 0;
};

// Waits until the child's standard output holds text; false when the deadline passes first.
bool WaitForOutput(const Child& child, const std::string& text,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20));
std::unique_ptr<Child> Start(const RunSpec& req);

// True while the process runs (a process that has ended but is not yet reaped counts as gone).
bool ProcessAlive(int pid);
// Ends the process at once (SIGKILL, TerminateProcess); for cleaning up after a failed test.
void KillProcess(int pid);
// The running processes that the process pid started, with their program names. Windows remembers
// a process's creator after the creator has ended; a POSIX system hands orphans on, so there the
// list holds only children whose parent still runs.
struct ProcessEntry {
  int pid;
  std::string name;
};
std::vector<ProcessEntry> ProcessesStartedBy(int pid);

// Path of one of the project's executables in the build's bin folder (".exe" added on Windows).
std::string BinPath(const std::string& name);

}  // namespace testing_support
