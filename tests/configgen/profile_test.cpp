#include <gtest/gtest.h>

#include "base/files.h"
#include "configgen/profile.h"
#include "support/sandbox.h"

namespace {

using configgen::Profile;

const std::string kUUID = "bf000d23-0752-40b4-affe-68f7707a9661";
const std::string kKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
// Must stay below kKey: constants in one file are initialised from top to bottom, and this one
// copies the key.
const std::string kQuery = "security=reality&sni=a.example.com&pbk=" + kKey + "&sid=0123";

// Adds the "?" but not the "#": a fragment has to bring its own, and authority carries the user
// part, as in kUUID + "@h:1".
std::string link(const std::string& authority, const std::string& query = kQuery,
                 const std::string& fragment = "") {
  return "vless://" + authority + "?" + query + fragment;
}

struct Case {
  std::string name;
  std::string text;
  std::string error;       // expected full error text, or "" for success
  Profile want = {};       // compared when error is empty (fields left empty are not checked)
};

// An expected empty text or port 0 looks the same as a field left out, so nothing is compared for
// it. A test that must see an empty value checks it itself, as
// NameIsEmptyWhenTheSecondDecodingFails does.
void expectProfile(const Profile& got, const Profile& want) {
  // Fields left empty in the expectation are not checked.
  auto check = [](const auto& g, const auto& w) {
    // w is a const reference; decay_t strips that, so the braces build a plain default value, ""
    // for a text and 0 for the port.
    if (w != std::decay_t<decltype(w)>{}) {
      EXPECT_EQ(g, w);
    }
  };
  check(got.Server, want.Server);
  check(got.ServerPort, want.ServerPort);
  check(got.Name, want.Name);
  check(got.ServerName, want.ServerName);
  check(got.UUID, want.UUID);
  check(got.ShortID, want.ShortID);
  // Checked on every success, since validation settles both fields: a link with fp=firefox still
  // has to come out as chrome.
  EXPECT_EQ(got.Flow, "xtls-rprx-vision");
  EXPECT_EQ(got.Fingerprint, "chrome");
}

// Parses every case with ParseAny and compares the profile or the full error text.
void parseAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = configgen::ParseAny(c.text);
    if (c.error.empty()) {
      // ASSERT returns from parseAll, so one failure here leaves the later cases of the table
      // unrun. It has to come before *got, which needs a value.
      ASSERT_TRUE(got) << got.error().Message();
      expectProfile(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(got.error().Is(base::ErrorKind::InvalidProfile));
    }
  }
}

std::string bad(const std::string& detail) { return "invalid profile: " + detail; }

TEST(ParseAny, LinksFollowTheUriRulesAndValidation) {
  const std::string u = kUUID + "@";
  // In the query the first value of a key wins, and a pair with a broken escape or a semicolon is
  // dropped whole, so sni=%zz leaves the later sni in force. A plus there is a space, which turns
  // t+cp into "t cp". In the name a plus stays, and the fragment is decoded twice: %2541 becomes
  // %41 and then A.
  const std::vector<Case> cases = {
      {"plain", link(u + "host.example:443"), "", {.Server = "host.example", .ServerPort = 443, .UUID = kUUID, .ServerName = "a.example.com", .ShortID = "0123"}},
      {"surrounding white space", " \t\n" + link(u + "h:1") + "\r\n\u3000", "", {.Server = "h", .ServerPort = 1}},
      {"no port", link(u + "host"), bad("bad port")},
      {"empty port", link(u + "host:"), bad("bad port")},
      {"port zero is 443", link(u + "host:0"), "", {.ServerPort = 443}},
      {"port beyond 64 bits", link(u + "host:99999999999999999999"), bad("bad port")},
      {"port out of range", link(u + "host:65536"), bad("server_port out of range")},
      {"port 65535", link(u + "host:65535"), "", {.ServerPort = 65535}},
      {"port with a letter", link(u + "host:44a"), bad("not a vless:// link")},
      {"other scheme", "vmess://" + u + "h:1?" + kQuery, bad("bad JSON profile")},
      {"capital scheme is not a link to ParseAny", "VLESS://" + u + "h:1?" + kQuery, bad("bad JSON profile")},
      {"control character", link(u + "h:1", kQuery + "\x01"), bad("not a vless:// link")},
      {"security missing", link(u + "h:1", "sni=a.example.com&pbk=" + kKey), bad("security must be reality")},
      {"security tls", link(u + "h:1", "security=tls&sni=a.b"), bad("security must be reality")},
      {"type raw", link(u + "h:1", kQuery + "&type=raw"), "", {.Server = "h"}},
      {"type tcp", link(u + "h:1", kQuery + "&type=tcp"), "", {.Server = "h"}},
      {"type ws", link(u + "h:1", kQuery + "&type=ws"), bad("transport must be tcp")},
      {"fragment decoded twice", link(u + "h:1", kQuery, "#%2541"), "", {.Name = "A"}},
      {"plus kept in name", link(u + "h:1", kQuery, "#a+b%2B"), "", {.Name = "a+b+"}},
      {"chinese name", link(u + "h:1", kQuery, "#%E9%A6%99%E6%B8%AF"), "", {.Name = "香港"}},
      {"malformed escape in fragment", link(u + "h:1", kQuery, "#%zz"), bad("not a vless:// link")},
      {"escaped user name", "vless://bf000d23%2D0752-40b4-affe-68f7707a9661@h:1?" + kQuery, "", {.UUID = kUUID}},
      {"no user information", link("h:1"), bad("uuid must be a UUID")},
      {"ipv6 literal", link(u + "[2001:db8::1]:8443"), "", {.Server = "2001:db8::1", .ServerPort = 8443}},
      {"query plus is a space", link(u + "h:1", kQuery + "&type=t+cp"), bad("transport must be tcp")},
      {"first value wins", link(u + "h:1", kQuery + "&sni=b.example.com"), "", {.ServerName = "a.example.com"}},
      {"undecodable pair skipped", link(u + "h:1", "sni=%zz&" + kQuery), "", {.ServerName = "a.example.com"}},
      {"pair with semicolon skipped", link(u + "h:1", "sni=x.example.com;y=1&" + kQuery), "", {.ServerName = "a.example.com"}},
      {"escaped query value", link(u + "h:1", "security=reality&sni=a%2Eexample.com&pbk=" + kKey), "", {.ServerName = "a.example.com"}},
      {"path ignored", "vless://" + u + "h:1/some/path?" + kQuery, "", {.Server = "h"}},
      {"fp replaced by chrome", link(u + "h:1", kQuery + "&fp=firefox&flow=xtls-rprx-vision"), "", {.Server = "h"}},
      {"longer flow refused", link(u + "h:1", kQuery + "&flow=xtls-rprx-vision-udp443"), bad("flow must be xtls-rprx-vision")},
      {"bad host character", link(u + "ho_st:1"), bad("bad server host")},
      {"numbers above 255 are a host name", link(u + "300.1.1.999:1"), "", {.Server = "300.1.1.999"}},
  };
  parseAll(cases);
}

TEST(ParseVLESS, NameIsEmptyWhenTheSecondDecodingFails) {
  // The first decoding turns x%25 into x%, whose lone percent sign is no escape for the second.
  // Only the name is lost; the link is still accepted.
  auto p = configgen::ParseAny(link(kUUID + "@h:1", kQuery, "#x%25"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "");
}

TEST(ParseVLESS, AcceptsTheSchemeInAnyCase) {
  auto p = configgen::ParseVLESS("VLESS://" + kUUID + "@h:1?" + kQuery);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Server, "h");
}

// Both arguments are pasted in as raw JSON: extra must start with its own comma, and port can be a
// quoted text, a fraction or an exponent.
std::string json(const std::string& extra, const std::string& port = "443") {
  return "{\"server\":\"s.example\",\"server_port\":" + port + ",\"uuid\":\"" + kUUID +
         "\",\"server_name\":\"a.example.com\",\"public_key\":\"" + kKey + "\",\"short_id\":\"ab\"" +
         extra + "}";
}

TEST(ParseAny, JsonProfilesDecodeLikeRecords) {
  // Keys match in any case and the last one wins, so Server after server replaces it. A port must
  // be a plain integer that fits a signed 64-bit number: 443.0 and 4e2 fail though their values
  // are whole, and 9223372036854775808 is one too many. A port of -1 is read and falls only to
  // validation, and null gives an empty profile that fails at the server host.
  const std::vector<Case> cases = {
      {"plain", json(""), "", {.Server = "s.example", .ServerPort = 443, .ShortID = "ab"}},
      {"capital keys", "{\"SERVER\":\"s.example\",\"Server_Port\":7,\"UUID\":\"" + kUUID +
                           "\",\"Server_Name\":\"A.Example.com.\",\"Public_Key\":\"" + kKey + "\"}",
       "", {.Server = "s.example", .ServerPort = 7, .ServerName = "a.example.com"}},
      {"unknown members ignored", json(",\"extra\":{\"a\":[1,2]},\"more\":null"), "", {.Server = "s.example"}},
      {"null member keeps zero", json(",\"name\":null"), "", {.Name = ""}},
      {"invalid UTF-8 in a text is replaced", json(",\"name\":\"\xC4\xE3\"", "443"), "", {.Name = "\uFFFD\uFFFD"}},
      {"later duplicate wins", json(",\"Server\":\"t.example\""), "", {.Server = "t.example"}},
      {"port as string", json("", "\"443\""), bad("bad JSON profile")},
      {"port with fraction", json("", "443.0"), bad("bad JSON profile")},
      {"port with exponent", json("", "4e2"), bad("bad JSON profile")},
      {"port beyond 64 bits", json("", "9223372036854775808"), bad("bad JSON profile")},
      {"negative port", json("", "-1"), bad("server_port out of range")},
      {"name as number", json(",\"name\":5"), bad("bad JSON profile")},
      {"text after the value", json("") + " {}", bad("bad JSON profile")},
      {"malformed", "{\"server\":", bad("bad JSON profile")},
      {"array", "[]", bad("bad JSON profile")},
      {"null gives the zero profile", "null", bad("bad server host")},
      {"empty text", "", bad("bad JSON profile")},
  };
  parseAll(cases);
}

Profile valid() {
  return Profile{.Server = "s.example", .ServerPort = 443, .UUID = kUUID, .ServerName = "a.example.com",
                 .PublicKey = kKey, .ShortID = "0123"};
}

TEST(Validate, RulesInOrderWithTheirDetails) {
  struct V {
    std::string name;
    // A plain function pointer, so the lambdas may capture nothing; kUUID and kKey are usable in
    // them because they live at namespace scope.
    void (*edit)(Profile&);
    std::string error;
  };
  // The refused domains are checked before the form of the name, so a_b".live.com gets the policy
  // error although its characters are bad. Case and one trailing dot do not matter to that check,
  // but the error quotes the name as given. Several limits are met from just outside: a label of
  // 64 letters against 63, a key of 42 characters against 43, a short id of 18 digits against 16.
  const std::vector<V> cases = {
      {"negative port", [](Profile& p) { p.ServerPort = -1; }, "server_port out of range"},
      {"empty server", [](Profile& p) { p.Server = ""; }, "bad server host"},
      {"ipv6 server", [](Profile& p) { p.Server = "::ffff:1.2.3.4"; }, ""},
      {"bracketed server", [](Profile& p) { p.Server = "[::1]"; }, "bad server host"},
      {"label too long", [](Profile& p) { p.Server = std::string(64, 'a'); }, "bad server host"},
      {"upper-case uuid", [](Profile& p) { p.UUID = "BF000D23-0752-40B4-AFFE-68F7707A9661"; }, ""},
      {"short uuid", [](Profile& p) { p.UUID = kUUID.substr(1); }, "uuid must be a UUID"},
      {"empty server name", [](Profile& p) { p.ServerName = ""; }, "server_name (sni) required"},
      {"two trailing dots", [](Profile& p) { p.ServerName = "a.example.com.."; }, "bad server_name"},
      {"refused domain", [](Profile& p) { p.ServerName = "microsoft.com"; },
       "REALITY target \"microsoft.com\" is a Microsoft site; refused by policy"},
      {"refused subdomain quoted as given", [](Profile& p) { p.ServerName = "Www.Bing.COM."; },
       "REALITY target \"Www.Bing.COM.\" is a Microsoft site; refused by policy"},
      {"refused before pattern", [](Profile& p) { p.ServerName = "a_b\".live.com"; },
       "REALITY target \"a_b\\\".live.com\" is a Microsoft site; refused by policy"},
      {"same ending without a dot passes", [](Profile& p) { p.ServerName = "notmicrosoft.com"; }, ""},
      {"padded key", [](Profile& p) { p.PublicKey = kKey.substr(0, 42) + "="; },
       "public_key must be a 32-byte base64url X25519 key"},
      {"standard alphabet key", [](Profile& p) { p.PublicKey = "+" + kKey.substr(1); },
       "public_key must be a 32-byte base64url X25519 key"},
      {"short key", [](Profile& p) { p.PublicKey = kKey.substr(0, 42); },
       "public_key must be a 32-byte base64url X25519 key"},
      {"empty short id", [](Profile& p) { p.ShortID = ""; }, ""},
      {"odd short id", [](Profile& p) { p.ShortID = "abc"; }, "short_id must be 0-16 hex chars, even length"},
      {"long short id", [](Profile& p) { p.ShortID = std::string(18, 'a'); },
       "short_id must be 0-16 hex chars, even length"},
      {"other flow", [](Profile& p) { p.Flow = "none"; }, "flow must be xtls-rprx-vision"},
  };
  for (const V& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for every case, because Validate rewrites fields and the changes would leak
    // into the next one.
    Profile p = valid();
    c.edit(p);
    auto r = p.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "invalid profile: " + c.error);
    }
  }
}

// Validate works on the profile in place and rolls nothing back, so a caller that needs the old
// values after a failure has to keep its own copy.
TEST(Validate, NormalisesAndKeepsEarlierChangesOnFailure) {
  Profile p = valid();
  p.ServerPort = 0;
  p.ServerName = "WWW.Example.COM.";
  p.Fingerprint = "safari";
  ASSERT_TRUE(p.Validate());
  EXPECT_EQ(p.ServerPort, 443);
  EXPECT_EQ(p.ServerName, "www.example.com");
  EXPECT_EQ(p.Flow, "xtls-rprx-vision");
  EXPECT_EQ(p.Fingerprint, "chrome");

  Profile q = valid();
  q.ServerPort = 0;
  q.ServerName = "X.Example.com";
  // One hex digit is an odd length, so validation stops here, after the port and the server name
  // are settled and before the fingerprint is, which therefore stays empty below.
  q.ShortID = "1";
  EXPECT_FALSE(q.Validate());
  EXPECT_EQ(q.ServerPort, 443);
  EXPECT_EQ(q.ServerName, "x.example.com");
  EXPECT_EQ(q.Fingerprint, "");
}

// The short ids ab and abcd, and the server names a.b and a.io, show the limit: a value needs four
// characters to be listed. The comparison also fixes the order: uuid, key, short id, server,
// server name.
TEST(Profile, SecretsLeaveOutShortValues) {
  Profile p = valid();
  p.ShortID = "ab";
  EXPECT_EQ(p.Secrets(), (std::vector<std::string>{kUUID, kKey, "s.example", "a.example.com"}));
  p.ShortID = "abcd";
  p.Server = "1.2.3.4";
  p.ServerName = "a.io";
  EXPECT_EQ(p.Secrets(), (std::vector<std::string>{kUUID, kKey, "abcd", "1.2.3.4", "a.io"}));
  p.Server = "2001:db8::7";
  p.ServerName = "a.b";
  EXPECT_EQ(p.Secrets(), (std::vector<std::string>{kUUID, kKey, "abcd", "2001:db8::7"}));
}

TEST(ProfileFile, ImportWritesTheNormalisedRecordAndLoadReadsIt) {
  testing_support::Sandbox box;
  const std::string dir = box / "data";
  auto p = configgen::ImportProfile(dir, link(kUUID + "@h.example:0", "security=reality&sni=A.Example.com.&pbk=" + kKey));
  ASSERT_TRUE(p) << p.error().Message();
  // A link without a fragment has no name, and the record then leaves that member out, while an
  // empty short_id is still written. Indentation, member order and the missing final newline count
  // too.
  const std::string want = "{\n  \"server\": \"h.example\",\n  \"server_port\": 443,\n  \"uuid\": \"" + kUUID +
                           "\",\n  \"server_name\": \"a.example.com\",\n  \"public_key\": \"" + kKey +
                           "\",\n  \"short_id\": \"\",\n  \"flow\": \"xtls-rprx-vision\",\n  \"fingerprint\": \"chrome\"\n}";
  EXPECT_EQ(box.Read("data/profile.json"), want);
#ifndef _WIN32
  EXPECT_EQ(base::FileMode(box / "data/profile.json"), 0600);
  EXPECT_EQ(base::FileMode(dir), 0700);
#endif
  auto loaded = configgen::LoadProfile(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *p);
}

// A link's name may escape bytes that are no UTF-8; the profile file cannot hold them, so the
// import replaces them at once and returns the profile that a later start loads.
TEST(ProfileFile, NameWithBytesThatAreNoUTF8IsStoredAsImported) {
  testing_support::Sandbox box;
  // The byte FF can begin no UTF-8 character, and C3 needs a continuation byte where the letter a
  // stands, so each turns into one U+FFFD and the a survives.
  auto p = configgen::ImportProfile(box.Path(), link(kUUID + "@h.example:443", kQuery, "#%FF%C3a"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "\uFFFD\uFFFDa");
  auto loaded = configgen::LoadProfile(box.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, *p);
}

TEST(ProfileFile, FailedImportKeepsTheEarlierFile) {
  testing_support::Sandbox box;
  ASSERT_TRUE(configgen::ImportProfile(box.Path(), json(",\"name\":\"first\"")));
  const std::string before = box.Read("profile.json");
  auto second = configgen::ImportProfile(box.Path(), json("", "\"x\""));
  ASSERT_FALSE(second);
  EXPECT_EQ(box.Read("profile.json"), before);
  auto names = base::ListDir(box.Path(), "");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"profile.json"});  // no temporary file left behind
}

TEST(ProfileFile, LoadErrors) {
  testing_support::Sandbox box;
  auto none = configgen::LoadProfile(box.Path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no profile imported yet");
  // A missing file is a different kind of error, so a caller can tell that nothing was imported
  // from a stored profile that is broken.
  EXPECT_FALSE(none.error().Is(base::ErrorKind::InvalidProfile));

  // Written past ImportProfile, which would refuse it: 70000 is a good JSON integer but over
  // 65535, so this shows that loading validates as well.
  box.Write("profile.json", json("", "70000"));
  auto broken = configgen::LoadProfile(box.Path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "invalid profile: server_port out of range");
}

}  // namespace
