// The result of one cycle of health checks and what it means for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace runner {

// Which check of a cycle failed first: the core's own path, then the foreign site, then both
// domestic ones.
enum class Failure : uint8_t { None, Core, Foreign, Domestic };

struct Health {
  bool Core = false;     // the core reached the foreign check host through its own inbound
  bool Foreign = false;  // an ordinary request reached a foreign site
  bool CN = false;       // one of the two domestic checks passed
  int64_t LatencyMs = -1;  // of the successful foreign check, truncated; -1 when it failed
  // When the cycle began; the epoch means that no cycle has been applied yet.
  std::chrono::system_clock::time_point At{};
  std::string Errors;  // one "kind: text" item per failed check, joined by "; "

  // The core and the foreign path work; the domestic result does not count.
  bool Healthy() const { return Core && Foreign; }
  // The first failing check, or None.
  Failure Failing() const;
  bool Applied() const { return At != std::chrono::system_clock::time_point{}; }
};

inline Failure Health::Failing() const {
  if (!Core) return Failure::Core;
  if (!Foreign) return Failure::Foreign;
  if (!CN) return Failure::Domestic;
  return Failure::None;
}

}  // namespace runner
