// The scheduled task that starts the client when its user logs on, elevated without a prompt, and connects.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// Every log-on task the client or its installer registers is named with this prefix, so that the
// uninstaller finds the tasks of every user and only those.
inline constexpr const char* kLogonTaskPrefix = "Tessevo-logon-";
// What the task passes to the client: connect at once, and know that the start is the log-on's,
// which may come before the machine has a network or can make the adapter.
inline constexpr const char* kLogonTaskArguments = "-connect -logon";

// Whose log-on task it is, and the program it starts.
struct LogonTaskEntry {
  std::string User;     // the account whose log-on starts the task and that it runs as: "DOMAIN\name"
  std::string Program;  // the client's full path
};

// The task's name for user: the prefix and the account, with the domain's backslash (a folder
// separator in task names) turned into a dot.
std::string LogonTaskName(const std::string& user);

// The task's definition in the Task Scheduler's XML: started by the user's log-on, run as that
// user with the highest rights the user has (an administrator's full token, so no prompt), at
// normal priority, on battery as on mains, without a time limit, never a second copy beside a
// running one; it starts Program with kLogonTaskArguments in Program's folder.
std::string LogonTaskXml(const LogonTaskEntry& task);

// The program that a task definition's first action starts (its Command, unescaped); empty when
// the definition has none.
std::string LogonTaskProgram(const std::string& xml);

// The Task Scheduler, reduced to what the client does with it: tasks of the root folder by name.
class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // Registers the task, replacing one of that name.
  virtual base::Result<void> Register(const std::string& name, const std::string& xml) = 0;
  // The program that the task's first action starts, as the scheduler holds it (empty when that
  // action starts no program); ErrorKind::NotFound when there is no such task.
  virtual base::Result<std::string> Program(const std::string& name) = 0;
  // Removes the task; ErrorKind::NotFound when there is none.
  virtual base::Result<void> Remove(const std::string& name) = 0;
};

// The system's scheduler (Windows: its COM interface); elsewhere every call fails with
// ErrorKind::NotSupported.
std::shared_ptr<TaskScheduler> SystemTaskScheduler();

// The account this process runs as, "DOMAIN\name" on Windows, the login name elsewhere; empty
// when it cannot be told.
std::string CurrentUser();

// The log-on task of task.User exists and starts task.Program (paths compared without regard to
// letter case or the kind of slash, as Windows compares them).
bool LogonTaskActive(TaskScheduler& scheduler, const LogonTaskEntry& task);
// Registers (or replaces) the log-on task of task.User.
base::Result<void> EnableLogonTask(TaskScheduler& scheduler, const LogonTaskEntry& task);
// Removes the log-on task of task.User; one that is not there counts as removed.
base::Result<void> DisableLogonTask(TaskScheduler& scheduler, const LogonTaskEntry& task);

}  // namespace platform
