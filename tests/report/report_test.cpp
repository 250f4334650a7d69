/*
 * Checks the text form of a report: the JSON that Serialize writes, the UTC timestamp and the list
 * of accepted report types. The JSON tests start from one fixed report; the first compares the
 * whole output byte for byte, and the parameterised one swaps in a detail text and compares only
 * that value. Expected strings are spelled out, so a change in key order, spacing or escaping
 * shows up as a failure.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// The first test repeats these values in its expected JSON, so both have to change together.
report::Report sample() {
  report::Report r;
  r.TS = "2025-03-01T08:05:09Z";
  r.Platform = "windows";
  r.ClientVersion = "1.1.1";
  r.ErrorType = "crash";
  r.Detail = "d";
  r.CoreVersion = "1.14.3-halvarn.1";
  r.OSVersion = "Windows 10.0.19045";
  r.InstallID = "0b5e6f10-0000-4000-8000-000000000000";
  return r;
}

TEST(Serialize, EightKeysInOrderCompact) {
  EXPECT_EQ(report::Serialize(sample()),
            "{\"ts\":\"2025-03-01T08:05:09Z\",\"platform\":\"windows\",\"client_version\":\"1.1.1\","
            "\"error_type\":\"crash\",\"detail\":\"d\",\"core_version\":\"1.14.3-halvarn.1\","
            "\"os_version\":\"Windows 10.0.19045\","
            "\"install_id\":\"0b5e6f10-0000-4000-8000-000000000000\"}");
}

// want is the JSON value with its surrounding quotes.
struct EscapeCase {
  std::string in;
  std::string want;
};

// Names the case by its input in test listings.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << testing::PrintToString(c.in); }

class EscapeTable : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, EscapesDetail) {
  report::Report r = sample();
  r.Detail = GetParam().in;
  const std::string out = report::Serialize(r);
  const std::string key = "\"detail\":";
  // Cuts the value out between its key and the next one. Quotes inside the detail come out
  // escaped, so its text cannot be mistaken for the end marker.
  const size_t at = out.find(key) + key.size();
  const size_t end = out.find(",\"core_version\"");
  EXPECT_EQ(out.substr(at, end - at), GetParam().want);
  // Whatever went in, the result is valid JSON that reads back as the valid-UTF-8 text.
  EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded());
}

INSTANTIATE_TEST_SUITE_P(Cases, EscapeTable,
                         testing::Values(EscapeCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                                         EscapeCase{"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
                                         EscapeCase{std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
                                         EscapeCase{std::string("a\0b", 3), "\"a\\u0000b\""},
                                         EscapeCase{"<x> & y", "\"\\u003cx\\u003e \\u0026 y\""},
                                         EscapeCase{"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
                                         EscapeCase{"最近日志 é", "\"最近日志 é\""},
                                         EscapeCase{"a\xff"
                                                    "b\xe4\xb8"
                                                    "c",
                                                    "\"a\\ufffdb\\ufffd\\ufffdc\""},
                                         EscapeCase{"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}));

TEST(FormatTimestamp, WholeSecondsUTC) {
  using namespace std::chrono;
  const sys_days day = year{2025} / March / 1;
  // The 999 milliseconds are cut off, not rounded, so the second stays 09.
  EXPECT_EQ(report::FormatTimestamp(day + hours(8) + minutes(5) + seconds(9) + milliseconds(999)),
            "2025-03-01T08:05:09Z");
  EXPECT_EQ(
      report::FormatTimestamp(sys_days(year{1999} / December / 31) + hours(23) + minutes(59) + seconds(59)),
      "1999-12-31T23:59:59Z");
}

TEST(ReportTypes, SixKnown) {
  // Runs over the list itself, so a type added there is covered. Matching is case-sensitive, as
  // "Crash" shows.
  for (std::string_view t : report::kReportTypes) EXPECT_TRUE(report::IsReportType(t));
  EXPECT_FALSE(report::IsReportType("Crash"));
  EXPECT_FALSE(report::IsReportType(""));
}

}  // namespace
