// Background tasks that can be counted and waited for, so nothing outlives what owns it unseen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace base {

class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. An exception that escapes fn is swallowed here, the one place
  // where background work stays silent. False when no thread could be made (fn did not run).
  bool Go(std::function<void()> fn);
  // Tasks started and not yet finished.
  int Running() const;
  // Waits until no task runs; false when the deadline passed first.
  bool Wait(std::chrono::milliseconds deadline) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace base
