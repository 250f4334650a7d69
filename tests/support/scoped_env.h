// Setting an environment variable of the test process for one scope.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

// The variable's value, nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
// Sets (value) or removes (nullopt) the variable where both the C runtime and the system see it.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(GetEnv(name_)) {
    SetEnv(name_, value);
  }
  ~ScopedEnv() { SetEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support
