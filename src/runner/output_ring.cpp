/*
 * Buffers the newest output lines behind one mutex, held through each method, so one thread can
 * add while another takes a joined or listed copy.
 */
#include "runner/output_ring.h"

namespace runner {

void OutputRing::add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > max_) lines_.pop_front();
}

std::string OutputRing::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

std::vector<std::string> OutputRing::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace runner
