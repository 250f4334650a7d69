#include "base/task_group.h"

#include <thread>

namespace base {

bool TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  auto done = [state = state_] {
    std::lock_guard lock(state->mu);
    --state->running;
    state->idle.notify_all();
  };
  try {
    // The thread holds the counter's state, not the group, so a group that goes away first is
    // no danger to it.
    std::thread([fn = std::move(fn), done] {
      try {
        fn();
      } catch (...) {
      }
      done();
    }).detach();
    return true;
  } catch (...) {
    done();
    return false;
  }
}

int TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

bool TaskGroup::Wait(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, deadline, [this] { return state_->running == 0; });
}

}  // namespace base
