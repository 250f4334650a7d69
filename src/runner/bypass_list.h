// The user's list of programs whose traffic never goes through the VPN (bypass.txt).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runner {

// The four explanatory comment lines a new list file receives.
extern const std::string_view kBypassHeader;

// Writes the header as the whole file (owner-only) when the file does not exist; an existing
// file is never touched, whatever it holds. Failures are silent.
void EnsureBypassFile(const std::string& path);
// The program names of the file: one per line, trimmed, comments ("#" first) and blanks skipped,
// duplicates taken once at their first place. An unreadable file gives an empty list.
std::vector<std::string> LoadBypassFile(const std::string& path);
std::vector<std::string> ParseBypassList(std::string_view text);

}  // namespace runner
