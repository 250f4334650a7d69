/*
 * Turns a report into one JSON object, checks report type names and formats UTC timestamps.
 * Serialize walks a fixed table of keys and field pointers and passes each key and value through
 * appendJSONString, so every value is written as a string. The functions share no state.
 */
#include "report/report.h"

#include <cstdio>

#include "base/strings.h"

namespace report {

namespace {

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) {
      // An undecodable byte becomes the replacement character, and stepping one byte lets decoding
      // pick up again at the next.
      out += "\\ufffd";
      i += 1;
      continue;
    }
    const char32_t c = r.value;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Escaping these three keeps the text from being read as markup if the JSON is placed in
      // HTML.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      // Older JavaScript treats U+2028 and U+2029 as line ends inside string literals.
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          // Copies the original bytes, so valid multi-byte UTF-8 passes through unescaped.
          out.append(s.substr(i, static_cast<size_t>(r.size)));
        }
    }
    i += static_cast<size_t>(r.size);
  }
  out += '"';
}

}  // namespace

// The match is exact, including case.
bool IsReportType(std::string_view type) {
  for (std::string_view t : kReportTypes) {
    if (t == type) return true;
  }
  return false;
}

std::string Serialize(const Report& r) {
  // The order here is the order of keys in the output. The pointers refer into r, so no field is
  // copied.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"ts", &r.TS},
      {"platform", &r.Platform},
      {"client_version", &r.ClientVersion},
      {"error_type", &r.ErrorType},
      {"detail", &r.Detail},
      {"core_version", &r.CoreVersion},
      {"os_version", &r.OSVersion},
      {"install_id", &r.InstallID},
  };
  std::string out;
  // Leaves a quarter of the detail's length for escapes: 400 bytes reserve 756. Longer output
  // still grows as needed.
  out.reserve(256 + r.Detail.size() + r.Detail.size() / 4);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, key);
    out += ':';
    appendJSONString(out, *value);
  }
  out += '}';
  return out;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor rounds towards the past, so half a second before the epoch gives 1969-12-31T23:59:59Z
  // and the time of day is never negative.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace report
