/*
 * Reads and changes the test process's own environment; nullopt means "not set" in both
 * directions, so a value from GetEnv can be handed back to SetEnv.
 */
#include <cstdlib>

#include "support/scoped_env.h"

namespace testing_support {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace testing_support
