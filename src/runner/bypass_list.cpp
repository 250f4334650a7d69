#include "runner/bypass_list.h"

#include <unordered_set>

#include "base/files.h"
#include "base/strings.h"

namespace runner {

const std::string_view kBypassHeader =
    "# Tessevo：不走 VPN 的程序（每行一个程序名，保存后几秒内自动重新连接生效）\n"
    "# 例：直播伴侣.exe　（Windows 写 .exe 文件名；Mac 写程序名，如 WeChat）\n"
    "# 大小写要和程序名完全一样。\n"
    "# 以 # 开头的行是说明，不生效。\n";

void EnsureBypassFile(const std::string& path) {
  if (base::FileExists(path)) return;
  // Without the file nothing bypasses the tunnel, as with an empty one, and the editor the user
  // opens on it shows that it is missing.
  (void)base::WriteFileAtomic(path, kBypassHeader);
}

std::vector<std::string> ParseBypassList(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\r') joined += c;
  }
  std::vector<std::string> names;
  std::unordered_set<std::string> taken;
  for (std::string_view piece : base::Split(joined, '\n')) {
    if (piece.starts_with("\xEF\xBB\xBF")) piece.remove_prefix(3);
    piece = base::TrimSpace(piece);
    if (piece.empty() || piece.front() == '#') continue;
    if (taken.emplace(piece).second) names.emplace_back(piece);
  }
  return names;
}

std::vector<std::string> LoadBypassFile(const std::string& path) {
  // The user edits it, but only through the client's folder: a plain file of the client's own,
  // within the common bound (far more names than any list holds).
  auto bytes = base::ReadOwnFile(path);
  if (!bytes) return {};
  return ParseBypassList(*bytes);
}

}  // namespace runner
