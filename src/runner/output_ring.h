// The last lines of the core's output, kept for crash reports.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace runner {

class OutputRing {
 public:
  explicit OutputRing(size_t max) : max_(max) {}

  // Appends a line, dropping the oldest so that at most max remain.
  void add(std::string line);
  // The lines joined with "\n", without a final line feed.
  std::string String() const;
  // A copy of the lines, oldest first.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::deque<std::string> lines_;
};

}  // namespace runner
