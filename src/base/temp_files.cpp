#include <chrono>

#include "base/file_age.h"
#include "base/files.h"

namespace base {

namespace {

// A write takes milliseconds; a temporary file a minute away from now on either side belongs to
// no write in progress, whatever the clock did in between.
constexpr std::chrono::seconds kStaleAfter{60};

}  // namespace

bool IsTempFileName(std::string_view name) {
  constexpr std::string_view marker = ".tmp-";
  constexpr size_t digits = 8;
  if (name.size() <= marker.size() + digits) return false;
  const std::string_view tail = name.substr(name.size() - digits);
  if (name.substr(name.size() - digits - marker.size(), marker.size()) != marker) return false;
  for (char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void RemoveStaleTempFiles(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    auto names = ListDir(dir, "");
    if (!names) continue;
    for (const std::string& name : *names) {
      if (!IsTempFileName(name)) continue;
      const std::string path = JoinPath(dir, name);
      const auto age = FileAge(path);
      if (!age || (*age<kStaleAfter&& * age> - kStaleAfter)) continue;
      (void)RemoveFile(path);  // one that stays is tried again at the next start
    }
  }
}

}  // namespace base
