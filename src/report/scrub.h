// Report content helpers: classifying core log lines, scrubbing secrets, capping and tailing text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// The report type for one core log line, or "" when the line is not worth a report.
std::string Classify(std::string_view line);

// Takes known secrets, the user's folder names in paths, identifiers, keys, addresses and host
// names out of text and caps the result at 4096 bytes on a character boundary. Scrubbing the
// result again changes nothing: the steps run until they find nothing more, a secret inside a
// marker the scrub wrote ("<redacted>", "<uuid>", "<key>", "<host>", "<user>") is left there, and
// where the cap would cut a value, token or address in two, the piece is dropped.
std::string Scrub(std::string_view text, const std::vector<std::string>& secrets);

// The longest prefix of at most limit bytes that is valid UTF-8 as a whole.
std::string TruncateUTF8(std::string_view text, size_t limit);

// The detail with a scrubbed block of the newest lines that fit its budget appended (lines are
// oldest first), or the detail unchanged when no line fits.
std::string AttachTail(std::string_view detail, const std::vector<std::string>& lines,
                       const std::vector<std::string>& secrets);

// The last n non-blank lines of the file's last 256 KiB, oldest first, without trailing CRs;
// empty when the file cannot be read.
std::vector<std::string> TailFile(const std::string& path, size_t n);

// A new random install identifier: a lower-case RFC 4122 version-4 UUID.
std::string NewInstallID();

}  // namespace report
