// One error report: the record, its report types and its compact wire form.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace report {

// The six report types; every report carries exactly one of them.
inline constexpr std::array<std::string_view, 6> kReportTypes = {
    "connect_fail", "reality_handshake_fail", "ruleset_load_fail", "routing_fail", "crash", "other"};

bool IsReportType(std::string_view type);

struct Report {
  std::string TS;             // "ts": UTC, RFC 3339 with whole seconds and "Z"
  std::string Platform;       // "platform"
  std::string ClientVersion;  // "client_version"
  std::string ErrorType;      // "error_type": one of kReportTypes
  std::string Detail;         // "detail": scrubbed detail and tail block, at most 7999 bytes
  std::string CoreVersion;    // "core_version"
  std::string OSVersion;      // "os_version"
  std::string InstallID;      // "install_id"
};

// The eight keys in order, compact, no final line break. Besides the standard escapes, "<", ">",
// "&", U+2028 and U+2029 are written as \u escapes and every invalid byte as \ufffd, so the body
// is safe to embed and always valid UTF-8. This is both the queue file and the request body.
std::string Serialize(const Report& r);

// A moment as RFC 3339 in UTC with whole seconds, for example 2025-03-01T08:05:09Z.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

}  // namespace report
