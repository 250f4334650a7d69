/*
 * Checks how log text is made ready for a report: secrets and addresses replaced by markers, text
 * cut to a byte limit, a log line sorted into a failure type, and the end of a log file read and
 * appended to a detail text. Three row structs feed parameterized fixtures, where one test body
 * takes a row through GetParam and compares the result with the expected value in that row. Size
 * limits, file reading and generated IDs have plain tests with inputs built to land on or next to
 * a limit. A last randomized test covers mixtures that no table row spells out. Apart from two
 * constant sample strings, the tests share no data.
 */
#include "report/scrub.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/sandbox.h"

namespace {

using report::AttachTail;
using report::Classify;
using report::Scrub;
using report::TailFile;
using report::TruncateUTF8;

// Serves both as a value found by its shape, giving <uuid>, and as a listed secret, giving
// <redacted>, so the rows can show that a listed secret wins over the shape.
const std::string kUUID = "550e8400-e29b-41d4-a716-446655440000";
// Mixes capitals, small letters, digits, '_' and '-', so one sample covers each kind of character
// a 43-character token may hold. Rows derive the lengths next to it: adding "x" gives 44, and
// substr(1) gives 42.
const std::string kKey43 = "Ab3_-Zk9Qw0eRt5yUi8oPl1aSd2fGh4jKl6zXc7vBnM";  // 43 characters
// sizeof counts the terminating zero byte, so 43 characters give 44. If the literal is edited to
// another length the build stops here, before the rows about 42, 43 and 44 characters lose their
// meaning.
static_assert(sizeof("Ab3_-Zk9Qw0eRt5yUi8oPl1aSd2fGh4jKl6zXc7vBnM") == 44);

// One row of the scrubbing table. The secrets are tried in the order given: with "Hunter2" ahead
// of "Hunter22Q", the shorter one would match first and leave "2Q" behind the marker.
struct ScrubCase {
  // Becomes the last part of the gtest test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string in;
  std::vector<std::string> secrets;
  std::string want;
};

// Names the case in test listings.
void PrintTo(const ScrubCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing to the gtest base. TEST_P and INSTANTIATE_TEST_SUITE_P find each other through this
// class name, so a rename has to change all three places.
class ScrubTable : public testing::TestWithParam<ScrubCase> {};

TEST_P(ScrubTable, Replaces) {
  const ScrubCase& c = GetParam();
  const std::string got = Scrub(c.in, c.secrets);
  EXPECT_EQ(got, c.want);
  // Feeds the output back with the same secrets, so each row also proves that its result is
  // stable. A marker must therefore not match a later rule or a secret: with "edac" listed, a
  // second pass must not replace the letters inside "<redacted>".
  EXPECT_EQ(Scrub(got, c.secrets), got) << "scrubbing again changed the text";
}

// Rows can depend on several steps. In tokenBehindAnAddress, "ab:cd:ef-" and 41 k's first becomes
// "ab:cd::x-kkk…"; now "x", "-" and 41 k's make exactly 43 token characters, so the next pass
// writes "ab:cd::<key>". Some literals are split after a \x escape because such an escape takes in
// every hex digit that follows: "\xff" joined to "cd" would be read as one oversized number.
INSTANTIATE_TEST_SUITE_P(
    Steps, ScrubTable,
    testing::Values(
        // Known secrets: plain, every occurrence, list order, at least 4 bytes.
        ScrubCase{"secret3BytesKept", "pin abc here abc", {"abc"}, "pin abc here abc"},
        ScrubCase{
            "secret4BytesEverywhere", "abcd,abcd;xabcdx", {"abcd"}, "<redacted>,<redacted>;x<redacted>x"},
        ScrubCase{"emptySecretSkipped", "nothing here", {"", "zz"}, "nothing here"},
        ScrubCase{"secretsInListOrder",
                  "Hunter22Q and Hunter2",
                  {"Hunter22Q", "Hunter2"},
                  "<redacted> and <redacted>"},
        ScrubCase{"secretCaseSensitive", "SeCrEt99 secret99", {"secret99"}, "SeCrEt99 <redacted>"},
        ScrubCase{"secretShapedAsUUIDIsRedacted", "id " + kUUID, {kUUID}, "id <redacted>"},
        ScrubCase{"secretShapedAsKeyIsRedacted", "pbk " + kKey43, {kKey43}, "pbk <redacted>"},
        // A short id can be part of a marker; the marker reveals nothing and stays whole.
        ScrubCase{"secretInsideMarkerLeftThere",
                  "sid edac, then <redacted> and <host>",
                  {"edac", "host"},
                  "sid <redacted>, then <redacted> and <host>"},
        // The server and its name as known secrets: a host name in a message that no verb rule
        // catches, the address after "dial tcp", an IPv6 address whole.
        ScrubCase{"serverNameInDnsMessage",
                  "dns: lookup failed for vpn.example.net: no such host",
                  {"vpn.example.net"},
                  "dns: lookup failed for <redacted>: no such host"},
        ScrubCase{"serverAddressWhole", "dial tcp 203.0.113.5:8443: i/o timeout", {"203.0.113.5"},
                  "dial tcp <redacted>:8443: i/o timeout"},
        ScrubCase{"serverIPv6Whole", "dial tcp [2001:db8::7]:443", {"2001:db8::7"}, "dial tcp [<redacted>]:443"},
        // The user's own folder in paths, on every platform the client and Wine use.
        ScrubCase{"windowsUserFolder",
                  "start core: C:\\Users\\Alice Smith\\AppData\\Local\\HalvarnVPN\\sing-box.exe: not found",
                  {},
                  "start core: C:\\Users\\<user>\\AppData\\Local\\HalvarnVPN\\sing-box.exe: not found"},
        ScrubCase{"windowsUserFolderForwardSlashes", "open c:/users/bob/x.json", {}, "open c:/users/<user>/x.json"},
        ScrubCase{"linuxHomeFolder",
                  "fork/exec /home/alice/tessevo/sing-box: permission denied",
                  {},
                  "fork/exec /home/<user>/tessevo/sing-box: permission denied"},
        ScrubCase{"wineHomeFolder", "at Z:\\home\\carol\\src\\x.cpp:12", {}, "at Z:\\home\\<user>\\src\\x.cpp:12"},
        ScrubCase{"oldWindowsProfile",
                  "C:\\Documents and Settings\\dave\\core.log",
                  {},
                  "C:\\Documents and Settings\\<user>\\core.log"},
        ScrubCase{"homeWordWithoutSeparatorsStays", "home users here", {}, "home users here"},
        // UUIDs, in any letter case, with no boundary needed.
        ScrubCase{"uuidLower", "user " + kUUID + " failed", {}, "user <uuid> failed"},
        ScrubCase{"uuidUpper", "USER 550E8400-E29B-41D4-A716-446655440000", {}, "USER <uuid>"},
        ScrubCase{"uuidWithoutBoundary", "x" + kUUID + "y", {}, "x<uuid>y"},
        ScrubCase{"uuidAfterKeywordEndsRedacted", "uuid=" + kUUID, {}, "uuid=<redacted>"},
        // 43-character tokens: exactly 43, neighbours put back.
        ScrubCase{"key43BetweenSpaces", "pbk " + kKey43 + " ok", {}, "pbk <key> ok"},
        ScrubCase{"key43WholeText", kKey43, {}, "<key>"},
        ScrubCase{"key44Stays", kKey43 + "x", {}, kKey43 + "x"},
        ScrubCase{"key42Stays", kKey43.substr(1), {}, kKey43.substr(1)},
        ScrubCase{"key43InQuotes", "\"" + kKey43 + "\"", {}, "\"<key>\""},
        ScrubCase{"twoKeysOneSeparator", kKey43 + " " + kKey43, {}, "<key> <key>"},
        ScrubCase{"threeKeysCommas", kKey43 + "," + kKey43 + "," + kKey43, {}, "<key>,<key>,<key>"},
        ScrubCase{"keyAfterPublicKeyEndsRedacted", "public_key=" + kKey43, {}, "public_key=<redacted>"},
        // Key-value secrets.
        ScrubCase{"jsonPassword", "{\"password\": \"hunter2\"}", {}, "{\"password\": \"<redacted>\"}"},
        ScrubCase{"keywordAsWordEnd", "MyToken=abc123 next", {}, "MyToken=<redacted> next"},
        ScrubCase{"keywordUpperCase", "PASSWD:xyz,next", {}, "PASSWD:<redacted>,next"},
        ScrubCase{"shortIdSingleQuotes", "short_id='0123abcd'", {}, "short_id='<redacted>'"},
        ScrubCase{"valueEndsAtBrace", "{secret:s3cr3t}", {}, "{secret:<redacted>}"},
        ScrubCase{"keywordWithoutSeparatorStays", "tokenization works", {}, "tokenization works"},
        ScrubCase{"privateKeyManySeparators", "private_key \"= 'abc", {}, "private_key \"= '<redacted>"},
        // IPv4: the last two numbers go, ranges are not checked.
        ScrubCase{"ipv4", "dial 203.0.113.7:443", {}, "dial 203.0.x.x:443"},
        ScrubCase{"ipv4OutOfRange", "999.1.1.1", {}, "999.1.x.x"},
        ScrubCase{"threeNumbersStay", "version 1.14.3", {}, "version 1.14.3"},
        // IPv6-like groups; times of day stay.
        ScrubCase{"ipv6", "to 2001:db8:0:1::5 failed", {}, "to 2001:db8::x failed"},
        ScrubCase{"timeStays", "at 12:34:56 and 1:02:03", {}, "at 12:34:56 and 1:02:03"},
        ScrubCase{"fourGroupsNotATime", "12:34:56:78", {}, "12:34::x"},
        ScrubCase{"doubleColonEarlyStays", "fe80::1", {}, "fe80::1"},
        // Host names after a network verb, case-sensitive.
        ScrubCase{"hostAfterLookup", "lookup example.com: no such host", {}, "lookup <host>: no such host"},
        ScrubCase{"capitalLookupStays", "Lookup example.com", {}, "Lookup example.com"},
        ScrubCase{"hostAfterConnectionTo",
                  "connection to api.example.org:443 reset",
                  {},
                  "connection to <host>:443 reset"},
        ScrubCase{
            "hostAfterExchangeFailedFor", "exchange failed for www.qq.com", {}, "exchange failed for <host>"},
        ScrubCase{
            "addressAfterVerbKeepsIPv4Form", "connection from 10.1.2.3", {}, "connection from 10.1.x.x"},
        // A marker can give an earlier step a match: the steps run until nothing changes.
        ScrubCase{"addressBehindAHost", "lookup ab.cd203.0.113.7 x", {}, "lookup <host>203.0.x.x x"},
        ScrubCase{"tokenBehindAnAddress", "ab:cd:ef-" + std::string(41, 'k'), {}, "ab:cd::<key>"},
        // Bytes outside UTF-8 are non-word characters: they neither shield a key nor end a value.
        ScrubCase{"keyNextToInvalidByte", "\xff" + kKey43 + "\xfe", {}, "\xff<key>\xfe"},
        ScrubCase{"valueWithInvalidByte",
                  "password=ab\xff"
                  "cd end",
                  {},
                  "password=<redacted> end"},
        ScrubCase{"keywordWithKelvinSign",
                  "to\xE2\x84\xAA"
                  "en=abc",
                  {},
                  "to\xE2\x84\xAA"
                  "en=<redacted>"}),
    [](const testing::TestParamInfo<ScrubCase>& info) { return std::string(info.param.name); });

TEST(Scrub, CapsAfterReplacementsOnCharacterBoundary) {
  // 4098 bytes before scrubbing, exactly 4096 after: kept whole.
  const std::string exact = "SECRETSECRET" + std::string(4096 - 10, 'a');
  // The marker is 10 bytes and stands for a 12-byte secret, so 10 + 4086 lands on the limit.
  // Cutting before replacing would lose two of the a's.
  EXPECT_EQ(Scrub(exact, {"SECRETSECRET"}), "<redacted>" + std::string(4086, 'a'));
  // A 3-byte character that would straddle the cap is dropped whole.
  const std::string ascii(4094, 'b');
  // 4094 + 3 is 4097, one byte over, so the character goes and the result ends at 4094 bytes. The
  // "tail" after it would not fit either way.
  EXPECT_EQ(Scrub(ascii + "中" + "tail", {}), ascii);
  EXPECT_EQ(Scrub(std::string(5000, 'c'), {}).size(), 4096u);
}

// Where the cap cuts a value, a token or an address in two, the piece left at the end would scrub
// differently next time; it is dropped whole instead.
TEST(Scrub, CapNeverLeavesAPieceThatScrubsDifferently) {
  // With 4080 bytes of padding, the rows that use it reach the cap inside what follows: " token="
  // takes 7 and "<redacted>" 10, so the scrubbed text is 4097 bytes and loses just the closing
  // '>'.
  const std::string pad(4080, 'x');
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"marker cut", pad + " token=" + std::string(40, 'y'), {}, pad + " "},
      {"marker cut holding a secret", pad + " token=" + std::string(40, 'y'), {"edac"}, pad + " "},
      {"44 characters cut to 43",
       std::string(4052, 'x') + " " + std::string(50, 'k'),
       {},
       std::string(4052, 'x') + " "},
      {"address cut", std::string(4088, 'x') + " 1.2.3.4567", {}, std::string(4088, 'x') + " "},
      {"IPv6-like groups cut", std::string(4087, 'x') + " ab:cd:efgh", {}, std::string(4087, 'x') + " "},
      {"run without a break stays cut", std::string(5000, 'c'), {}, std::string(4096, 'c')},
  };
  for (const Case& c : cases) {
    // Adds the row name to any failure message below, since all rows run inside a single test.
    SCOPED_TRACE(c.name);
    const std::string got = Scrub(c.in, c.secrets);
    EXPECT_EQ(got, c.want);
    // The real point of the table: a shortened text must already be in its final form.
    EXPECT_EQ(Scrub(got, c.secrets), got);
  }
}

// One row of the truncation table. The limit counts bytes, not characters: "中" takes three of
// them.
struct TruncCase {
  const char* name;
  std::string in;
  size_t limit;
  std::string want;
};

// Names the case in test listings.
void PrintTo(const TruncCase& c, std::ostream* os) { *os << c.name; }

class TruncateTable : public testing::TestWithParam<TruncCase> {};

TEST_P(TruncateTable, Cuts) { EXPECT_EQ(TruncateUTF8(GetParam().in, GetParam().limit), GetParam().want); }

// "ab中文" is 2 + 3 + 3 = 8 bytes. A limit of 4 falls inside the first wide character and gives
// "ab"; 5 falls right after it and keeps it. Text within the limit comes back untouched, even with
// a bad byte at its end. Text over the limit stops ahead of a bad byte, however early that is:
// 5000 bytes with one at offset 9 give 9 bytes, not 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, TruncateTable,
    testing::Values(TruncCase{"shortUnchanged", "héllo", 10, "héllo"},
                    TruncCase{"exactUnchangedEvenIfInvalid", "ab\xff", 3, "ab\xff"},
                    TruncCase{"cutBeforeSplitCharacter", "ab中文", 4, "ab"},
                    TruncCase{"cutAfterWholeCharacter", "ab中文", 5, "ab中"},
                    TruncCase{"cutBeforeInvalidByte", "abcdefghi\xff" + std::string(4990, 'z'), 4096,
                              "abcdefghi"},
                    TruncCase{"limitZero", "abc", 0, ""}),
    [](const testing::TestParamInfo<TruncCase>& info) { return std::string(info.param.name); });

// One row of the classification table: a log line and the type it should get, where an empty
// string means that the line has no type.
struct ClassifyCase {
  const char* line;
  const char* want;
};

// Names the case in test listings.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.line)); }

class ClassifyTable : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTable, Types) { EXPECT_EQ(Classify(GetParam().line), GetParam().want); }

// Many rows fix which rule wins when a line fits several. "panic:" beats the reality wording, the
// reality wording beats a dial timeout, and rule-set trouble beats a failed DNS exchange. Others
// fix what must not match: an INFO line with telling words gets no type, "panicked" is no crash,
// and "dns:exchange" without the space does not count. Reordering rules in Classify can change
// these results.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClassifyTable,
    testing::Values(ClassifyCase{"INFO router: match rule-set load reality handshake", ""},
                    ClassifyCase{"WARNING router: no route", "routing_fail"},
                    ClassifyCase{"ERROR PROCESS DNS PACKET: UNEXPECTED EOF", ""},
                    ClassifyCase{"error dns: process dns packet: EOF", ""},
                    ClassifyCase{"panic: reality handshake", "crash"},
                    ClassifyCase{"FATAL ERROR: out of memory", "crash"},
                    ClassifyCase{"error: goroutine panicked in router: x", "routing_fail"},
                    ClassifyCase{"ERROR outbound/vless[proxy]: reality handshake: dial tcp: i/o timeout",
                                 "reality_handshake_fail"},
                    ClassifyCase{"error REALITY verification failed", "reality_handshake_fail"},
                    ClassifyCase{"error rule-set geosite-cn: initial fetch", "ruleset_load_fail"},
                    ClassifyCase{"error rule-set geosite-cn", ""},
                    ClassifyCase{"error dns: exchange failed for x.com", "routing_fail"},
                    ClassifyCase{"error dns: lookup failed for x.com", "routing_fail"},
                    ClassifyCase{"error dns: exchange failed rule-set update", "ruleset_load_fail"},
                    ClassifyCase{"error dns:exchange failed", ""},
                    ClassifyCase{"ERROR outbound/vless[proxy]: connection refused", "connect_fail"},
                    ClassifyCase{"ERROR outbound/vless[proxy]: network unreachable", "connect_fail"},
                    ClassifyCase{"ERROR outbound/vless[proxy]: connection reset by peer", "connect_fail"},
                    ClassifyCase{"ERROR outbound/vless[proxy]: bad response", ""},
                    ClassifyCase{"ERROR something else entirely", ""}),
    [](const testing::TestParamInfo<ClassifyCase>& info) {
      // The log lines hold spaces and colons, which gtest names may not contain, so the name is
      // built from the expected type. Types repeat, so the index makes it unique: the first two
      // rows become "none_0" and "routing_fail_1".
      return (*info.param.want ? std::string(info.param.want) : std::string("none")) + "_" +
             std::to_string(info.index);
    });

TEST(AttachTail, KeepsNewestLinesWithinBudget) {
  const std::string header = "\n--- 最近日志 ---\n";
  // Four wide characters of 3 bytes plus 10 ASCII bytes. The sizes chosen below all rest on this
  // 22, so the test stops here if the header text changes.
  ASSERT_EQ(header.size(), 22u);
  // Without lines the header is left out too.
  EXPECT_EQ(AttachTail("d", {}, {}), "d");
  EXPECT_EQ(AttachTail("d", {"older", "SECRET77 newest"}, {"SECRET77"}),
            "d" + header + "older\n<redacted> newest");

  // Budget 8: the newest line (7 bytes plus its break) fits exactly, the older one does not.
  const std::string detail(7970, 'd');
  // 7970 + 22 leaves 8 of 8000 bytes. Each line is charged for its text and one line break, though
  // the last break is not written, which is why the result is 7999 bytes long.
  const std::string out = AttachTail(detail, {"older", "xyz1234"}, {});
  EXPECT_EQ(out, detail + header + "xyz1234");
  EXPECT_EQ(out.size(), 7999u);

  // One more byte of detail leaves 7, and the same line needs 8. With nothing to show, the header
  // is dropped as well and the detail comes back unchanged.
  EXPECT_EQ(AttachTail(std::string(7971, 'd'), {"xyz1234"}, {}), std::string(7971, 'd'));
  // 7978 + 22 uses up all 8000 bytes, so not even a one-letter line fits.
  EXPECT_EQ(AttachTail(std::string(7978, 'd'), {"a"}, {}), std::string(7978, 'd'));
}

// Lines are kept from the end of the list backwards, so the summary at the front is the first to
// go when space runs out.
TEST(AttachTail, LongLogDropsSummaryAndOldestFirst) {
  std::vector<std::string> lines = {"probe summary"};
  for (int i = 0; i < 40; ++i) lines.push_back("log line " + std::to_string(i) + std::string(290, '.'));
  // 4096 + 22 leaves 3882 bytes. A line with a two-digit number costs 9 + 2 + 290 + 1 = 302, so 12
  // lines fit (3624 bytes) and a 13th would need 3926. That keeps numbers 28 to 39.
  const std::string out = AttachTail(std::string(4096, 'd'), lines, {});
  EXPECT_LE(out.size(), 7999u);
  EXPECT_EQ(out.find("probe summary"), std::string::npos);
  EXPECT_EQ(out.find("log line 0."), std::string::npos);
  EXPECT_NE(out.find("log line 39."), std::string::npos);
  // The kept lines are a suffix of the list, oldest first.
  const size_t first = out.find("log line ");
  // Skips the 9 characters of "log line " and reads the number of the oldest kept line.
  const size_t from = std::stoul(out.substr(first + 9, 2));
  // Looks for each number from there up to 39, so a gap in the kept lines fails the test.
  for (size_t i = from; i < 40; ++i)
    EXPECT_NE(out.find("log line " + std::to_string(i) + "."), std::string::npos);
}

// An absent log is an ordinary case that gives an empty list, not an error the caller has to
// handle.
TEST(TailFile, MissingFileGivesNothing) {
  testing_support::Sandbox box;
  EXPECT_TRUE(TailFile(box / "absent.log", 40).empty());
}

TEST(TailFile, DropsBlankLinesAndCarriageReturns) {
  testing_support::Sandbox box;
  // Covers a CRLF line, an empty CRLF line, one of spaces and a tab, a line ending in two carriage
  // returns, one holding only a U+3000 wide space, and a last line without a line break. Blank
  // lines vanish and trailing carriage returns go, but the spaces after "three" stay.
  box.Write("core.log", "one\r\n\r\n  \t \ntwo\r\r\n\xe3\x80\x80\nthree  \nfour");
  EXPECT_EQ(TailFile(box / "core.log", 40), (std::vector<std::string>{"one", "two", "three  ", "four"}));
  // The limit takes lines from the end of the file, yet they are returned in file order.
  EXPECT_EQ(TailFile(box / "core.log", 2), (std::vector<std::string>{"three  ", "four"}));
  EXPECT_TRUE(TailFile(box / "core.log", 0).empty());
}

// A limit above the number of lines returns them all, and the line break at the end of the file
// does not produce an extra empty entry.
TEST(TailFile, TenLinesWithRoomForForty) {
  testing_support::Sandbox box;
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    want.push_back("line " + std::to_string(i));
    text += want.back() + "\n";
  }
  box.Write("core.log", text);
  EXPECT_EQ(TailFile(box / "core.log", 40), want);
}

TEST(TailFile, LargeFileReadsOnlyTheLastWindow) {
  testing_support::Sandbox box;
  std::string text;
  // Grows the text to at least 1 MiB, four times the 262144-byte window checked below. Numbered
  // lines make each one distinct, so a wrong position shows up.
  for (int i = 0; text.size() < 1024 * 1024; ++i)
    text += "line " + std::to_string(i) + " " + std::string(50, 'x') + "\n";
  box.Write("core.log", text);
  // The file has about 17,000 lines, far below this limit, so only the byte window can shorten the
  // result.
  const std::vector<std::string> all = TailFile(box / "core.log", 1000000);
  ASSERT_FALSE(all.empty());
  size_t bytes = 0;
  // Adds back the line break that was removed from each line, so that the sum can be compared with
  // bytes in the file.
  for (const std::string& l : all) bytes += l.size() + 1;
  EXPECT_LE(bytes, 262144u + 1);
  // Lines near the end are 62 bytes with their break, so losing the one cut by the start of the
  // window stays within the allowance of 100. Losing two whole lines would not.
  EXPECT_GT(bytes, 262144u - 100);
  const std::vector<std::string> last = TailFile(box / "core.log", 3);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last, std::vector<std::string>(all.end() - 3, all.end()));
  // The text ends in a line break, so the search starts one byte before it to find the previous
  // one. For "a\nbc\n" it finds offset 1, so the last line starts at 2, and the length 5 - 1 - 2
  // gives "bc".
  const size_t lastStart = text.rfind('\n', text.size() - 2) + 1;
  EXPECT_EQ(last.back(), text.substr(lastStart, text.size() - 1 - lastStart));
}

TEST(NewInstallID, IsAFreshVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = report::NewInstallID();
    // Stops the test on a wrong length, because the checks below index fixed positions up to 35.
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Offset 14 opens the third group and holds the version digit. Offset 19 opens the fourth,
    // where the two top bits must be 10, leaving 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so one repeated ID would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
}

// Secrets are drawn with at least one capital letter or digit: the marks Scrub writes ("<key>",
// "x.x", ...) hold neither, so a secret in the output can only be one that survived.
TEST(ScrubProperty, NoListedSecretSurvives) {
  // The fixed seed gives the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20250301);
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string capsDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Fragments that start or complete a match: keywords, verbs, separators, addresses and a marker.
  // Next to a secret they can make another rule claim part of it; the 20-character key piece
  // followed by a 23-character secret, for example, forms a 43-character token.
  const std::vector<std::string> pieces = {" ",
                                           "\n",
                                           "=",
                                           ":",
                                           "\"",
                                           "'",
                                           ",",
                                           "}",
                                           "password",
                                           "token: ",
                                           "uuid=",
                                           "lookup ",
                                           "connection to ",
                                           "1.2.3.4",
                                           "2001:db8::",
                                           "12:34:56",
                                           "中文",
                                           "\xff",
                                           "-",
                                           "_",
                                           "<key>",
                                           kUUID,
                                           kKey43.substr(0, 20)};
  // Returns an index from 0 to n - 1. n must be at least 1, since 0 - 1 wraps around to the
  // largest size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> secrets;
    const size_t count = 1 + pick(5);
    for (size_t s = 0; s < count; ++s) {
      std::string secret;
      // Lengths run from 4 to 48. Shorter secrets are left in the text on purpose, as
      // secret3BytesKept shows, so they would fail this test.
      const size_t len = 4 + pick(45);
      for (size_t k = 0; k < len; ++k) secret += alnum[pick(alnum.size())];
      // Overwrites a character instead of adding one, so the length stays in range. Without it, a
      // draw like "edac" could turn up inside a marker and look like a surviving secret.
      secret[pick(len)] = capsDigits[pick(capsDigits.size())];
      secrets.push_back(secret);
    }
    std::string text;
    // From 0 to 39 parts of at most 48 bytes, so the input is at most 1872 bytes and stays well
    // under the 4096-byte cap.
    const size_t parts = pick(40);
    for (size_t p = 0; p < parts; ++p) {
      // The four kinds of part are equally likely and joined without separators, so secrets often
      // touch each other or a fragment.
      switch (pick(4)) {
        case 0:
          text += secrets[pick(secrets.size())];
          break;
        case 1:
          text += pieces[pick(pieces.size())];
          break;
        case 2:
          text += alnum[pick(alnum.size())];
          break;
        default:
          // Any byte value, including zero and bytes that are not valid UTF-8.
          text += static_cast<char>(pick(256));
          break;
      }
    }
    const std::string out = Scrub(text, secrets);
    for (const std::string& secret : secrets) {
      // Prints the output through PrintToString because it may hold raw bytes, and stops at the
      // first survivor.
      ASSERT_EQ(out.find(secret), std::string::npos)
          << "secret " << secret << " survived in " << testing::PrintToString(out);
    }
  }
}

}  // namespace
