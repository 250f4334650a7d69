/*
 * Looks up environment variables, the running binary's path and the user's config folder, giving
 * nullopt or an empty string when there is none.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "platform/env.h"

namespace platform {

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

std::string UserConfigDir() {
  if (auto xdg = Getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return *xdg;
  if (auto home = Getenv("HOME"); home && !home->empty()) return base::JoinPath(*home, ".config");
  return "";
}

}  // namespace platform
