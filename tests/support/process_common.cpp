/*
 * Builds a blocking run and a polling wait for output on the Child interface alone, so both work
 * with whatever Start returns on the platform.
 */
#include "support/process.h"

#include "base/files.h"

#include <thread>

namespace testing_support {

RunResult Run(const RunSpec& req) {
  auto child = Start(req);
  // With no child the default result stands: status -1, empty output, timedOut false.
  if (!child) return RunResult{};
  return child->Wait();
}

bool WaitForOutput(const Child& child, const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The output is searched before the clock is read, so text already there counts even with a zero
  // deadline.
  while (child.Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string BinPath(const std::string& name) {
#ifdef _WIN32
  return base::JoinPath(HALVARN_TEST_BIN_DIR, name + ".exe");
#else
  return base::JoinPath(HALVARN_TEST_BIN_DIR, name);
#endif
}

}  // namespace testing_support
