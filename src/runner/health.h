// The result of one cycle of health checks and what it means for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace runner {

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
  // The first failing check as a phrase for the user, or "" when none failed.
  std::string Reason() const;
  bool Applied() const { return At != std::chrono::system_clock::time_point{}; }
};

inline constexpr const char* kReasonCore = "连不上 VPN 服务器";
inline constexpr const char* kReasonForeign = "国外网站打不开";
inline constexpr const char* kReasonDomestic = "国内网站打不开";
// No way out but the tunnel: no default route through an interface that is up.
inline constexpr const char* kReasonNoNetwork = "网络不可用";

inline std::string Health::Reason() const {
  if (!Core) return kReasonCore;
  if (!Foreign) return kReasonForeign;
  if (!CN) return kReasonDomestic;
  return "";
}

}  // namespace runner
