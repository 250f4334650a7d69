#include "base/task_group.h"

#include <cstdio>
#include <cstdlib>

namespace base {

TaskGroup::~TaskGroup() {
  std::unique_lock lock(mu_);
  for (const Task& t : tasks_) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      std::fputs("TaskGroup destroyed by one of its own tasks\n", stderr);
      std::abort();
    }
  }
  idle_.wait(lock, [this] { return running_ == 0; });
  std::list<Task> all = std::move(tasks_);
  lock.unlock();
  for (Task& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void TaskGroup::reapLocked(std::list<Task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
}

bool TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> finished;
  std::list<Task>::iterator slot;
  {
    std::lock_guard lock(mu_);
    reapLocked(finished);
    tasks_.emplace_back();
    slot = tasks_.end();
    --slot;
    ++running_;
  }
  // Threads of tasks that have ended are joined outside the lock; they have nothing left to do.
  for (Task& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
  auto done = [this, slot] {
    std::lock_guard lock(mu_);
    slot->done = true;
    --running_;
    idle_.notify_all();
  };
  try {
    // The slot's thread is set under the lock, so the task's own end (which marks the slot) and a
    // reap that would join it cannot come before it is there.
    std::lock_guard lock(mu_);
    slot->thread = std::thread([fn = std::move(fn), done] {
      try {
        fn();
      } catch (...) {
      }
      done();
    });
    return true;
  } catch (...) {
    std::lock_guard lock(mu_);
    slot->done = true;
    --running_;
    idle_.notify_all();
    return false;
  }
}

int TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool TaskGroup::Wait(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, deadline, [this] { return running_ == 0; });
}

}  // namespace base
