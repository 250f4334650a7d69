#include "support/process.h"

#include "base/files.h"

namespace testing_support {

RunResult Run(const RunSpec& req) {
  auto child = Start(req);
  if (!child) return RunResult{};
  return child->Wait();
}

std::string BinPath(const std::string& name) {
#ifdef _WIN32
  return base::JoinPath(HALVARN_TEST_BIN_DIR, name + ".exe");
#else
  return base::JoinPath(HALVARN_TEST_BIN_DIR, name);
#endif
}

}  // namespace testing_support
