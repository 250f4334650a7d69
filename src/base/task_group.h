// Background tasks that are owned, counted and joined, so nothing outlives what owns it unseen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace base {

// Every task runs on a thread of its own that the group joins: a finished task's thread when the
// next task starts, all of them when the group ends. The group's owner must outlive its tasks,
// so a task may use its owner through a plain pointer; the trap is the reverse, a task that holds
// the last reference to the owner would have the group join itself, which ends the process with
// a message instead of hanging.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task and joins its thread; the owner ends its tasks' work first.
  ~TaskGroup();

  // Runs fn on a thread of its own. An exception that escapes fn is swallowed here, the one place
  // where background work stays silent. False when no thread could be made (fn did not run).
  bool Go(std::function<void()> fn);
  // Tasks started and not yet finished.
  int Running() const;
  // Waits until no task runs; false when the deadline passed first.
  bool Wait(std::chrono::milliseconds deadline) const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reapLocked(std::list<Task>& finished);

  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::list<Task> tasks_;
  int running_ = 0;
};

}  // namespace base
