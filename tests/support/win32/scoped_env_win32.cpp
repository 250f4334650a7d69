#include <windows.h>

#include <cstdlib>

#include "support/scoped_env.h"

namespace testing_support {

std::optional<std::string> GetEnv(const std::string& name) {
  const DWORD n = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::string v(n, '\0');
  const DWORD got = GetEnvironmentVariableA(name.c_str(), v.data(), n);
  v.resize(got);
  return v;
}

// Libraries read the environment either through the C runtime or through the system, so both
// copies change.
void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace testing_support
