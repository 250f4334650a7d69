/*
 * Joins and splits paths purely as text, taking both '/' and '\' as separators on every platform.
 */
#include "base/files.h"

namespace base {

#ifndef HALVARN_PATH_SEP
#define HALVARN_PATH_SEP '/'
#endif

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/' && out.back() != '\\') out += HALVARN_PATH_SEP;
  out.append(name);
  return out;
}

std::string DirName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return "";
  // "/etc" gives "/", so the root differs from having no folder.
  if (cut == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, cut));
}

}  // namespace base
