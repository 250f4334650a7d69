// A stand-in for the Task Scheduler that keeps the definitions it is given and records each call,
// for the tests of what the client does where the system's scheduler cannot be used.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/logon_task.h"

namespace testing_support {

class RecordingScheduler : public platform::TaskScheduler {
 public:
  base::Result<void> Register(const std::string& name, const std::string& xml) override {
    std::lock_guard lock(mu);
    calls.push_back("register " + name);
    if (failWith) return base::Fail(*failWith);
    tasks[name] = xml;
    return {};
  }
  // Read from the stored definition the way the scheduler reads it.
  base::Result<std::string> Program(const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = tasks.find(name);
    if (it == tasks.end())
      return base::Fail(base::ErrorKind::NotFound, "task scheduler: find the task: not found");
    return platform::LogonTaskProgram(it->second);
  }
  base::Result<void> Remove(const std::string& name) override {
    std::lock_guard lock(mu);
    calls.push_back("remove " + name);
    if (failWith) return base::Fail(*failWith);
    if (tasks.erase(name) == 0)
      return base::Fail(base::ErrorKind::NotFound, "task scheduler: remove: not found");
    return {};
  }

  std::map<std::string, std::string> Tasks() {
    std::lock_guard lock(mu);
    return tasks;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void Put(const std::string& name, const std::string& xml) {
    std::lock_guard lock(mu);
    tasks[name] = xml;
  }
  // Register and Remove fail with this message from now on (nullopt: they work again).
  void FailWith(std::optional<std::string> message) {
    std::lock_guard lock(mu);
    failWith = std::move(message);
  }

 private:
  std::mutex mu;
  std::map<std::string, std::string> tasks;
  std::vector<std::string> calls;
  std::optional<std::string> failWith;
};

}  // namespace testing_support
