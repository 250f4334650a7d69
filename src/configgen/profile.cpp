#include "configgen/profile.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/ip.h"
#include "base/json_io.h"
#include "base/strings.h"
#include "configgen/url.h"

namespace configgen {

namespace {

// The pattern is compiled on the first call and then reused; C++ guarantees that a function-local
// static is initialised once even when threads race.
const RE2& uuidPattern() {
  static const RE2 re(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return re;
}
const RE2& shortIDPattern() {
  // Counts whole bytes, zero to eight of them: an empty id and "ab12" match, "abc" does not.
  static const RE2 re("^([0-9a-fA-F]{2}){0,8}$");
  return re;
}
// Each label has 1 to 63 characters (1 + 61 + 1) and neither starts nor ends with a hyphen. A
// trailing dot does not match, so a caller that wants to allow one must strip it first.
const RE2& hostNamePattern() {
  static const RE2 re(
      "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$");
  return re;
}

bool fullMatch(const RE2& re, const std::string& s) { return RE2::FullMatch(s, re); }

// Unpadded base64url; "=" and the standard alphabet's "+" and "/" are refused.
bool decodeBase64URL(std::string_view s, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Four characters carry three bytes, and a single leftover character holds only six bits, too
  // few for a byte. A 32-byte key takes 43 characters: 258 bits, of which the last two are
  // ignored.
  if (s.size() % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = value(c);
    if (v < 0) return false;
    // Old bits fall off the top of the unsigned value. At most 12 low bits are still needed at
    // this point, so nothing of use is lost.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

}  // namespace

base::Error InvalidProfile(std::string_view detail) {
  return base::Error(base::ErrorKind::InvalidProfile,
                     std::string(ErrInvalidProfile) + ": " + std::string(detail));
}

const std::vector<std::string>& RefusedTargets() {
  static const std::vector<std::string> list = {
      "microsoft.com",    "windowsupdate.com", "msftconnecttest.com", "live.com",
      "outlook.com",      "office.com",        "bing.com",            "msn.com",
      "azure.com",        "azureedge.net",     "skype.com",           "xbox.com",
      "visualstudio.com", "sharepoint.com",    "onedrive.com",        "microsoftonline.com",
      "windows.net",      "office.net",        "msauth.net",          "live.net",
  };
  return list;
}

// Fields change while the tests run, so a profile that fails may already carry the default port or
// the normalised server name.
base::Result<void> Profile::Validate() {
  // Zero is the field's initial value and stands for "not given", so it must be replaced before
  // the range test.
  if (ServerPort == 0) ServerPort = 443;
  if (ServerPort < 1 || ServerPort > 65535) return std::unexpected(InvalidProfile("server_port out of range"));
  if (!base::IsIP(Server) && !fullMatch(hostNamePattern(), Server)) {
    return std::unexpected(InvalidProfile("bad server host"));
  }
  if (!fullMatch(uuidPattern(), UUID)) return std::unexpected(InvalidProfile("uuid must be a UUID"));
  if (ServerName.empty()) return std::unexpected(InvalidProfile("server_name (sni) required"));
  std::string normal = ServerName;
  // Dropping one final dot and lowering the case must precede the comparison, or "Name.Example."
  // and "name.example" would be treated as different hosts. A lone "." becomes empty and fails the
  // host pattern below.
  if (!normal.empty() && normal.back() == '.') normal.pop_back();
  normal = base::ToLowerASCII(normal);
  for (const std::string& refused : RefusedTargets()) {
    // The character before the suffix must be a dot. With "b.com" refused, "a.b.com" has a dot at
    // index 7 - 5 - 1 = 1 and is refused, while "ab.com" has "a" at index 0 and is not. The size
    // test keeps that index from wrapping below zero.
    const bool sub = normal.size() > refused.size() &&
                     normal.compare(normal.size() - refused.size(), refused.size(), refused) == 0 &&
                     normal[normal.size() - refused.size() - 1] == '.';
    if (normal == refused || sub) {
      return std::unexpected(InvalidProfile("REALITY target " + base::Quote(ServerName) +
                                            " is a Microsoft site; refused by policy"));
    }
  }
  if (!fullMatch(hostNamePattern(), normal)) return std::unexpected(InvalidProfile("bad server_name"));
  ServerName = normal;
  std::string key;
  // The key is decoded only to test its length; the profile keeps the text form.
  if (!decodeBase64URL(PublicKey, key) || key.size() != 32) {
    return std::unexpected(InvalidProfile("public_key must be a 32-byte base64url X25519 key"));
  }
  if (!fullMatch(shortIDPattern(), ShortID)) {
    return std::unexpected(InvalidProfile("short_id must be 0-16 hex chars, even length"));
  }
  if (!Flow.empty() && Flow != "xtls-rprx-vision") {
    return std::unexpected(InvalidProfile("flow must be xtls-rprx-vision"));
  }
  Flow = "xtls-rprx-vision";
  // Unlike the flow, a different fingerprint is no error: it is overwritten without notice.
  Fingerprint = "chrome";
  return {};
}

std::vector<std::string> Profile::Secrets() const {
  std::vector<std::string> out;
  for (const std::string* s : {&UUID, &PublicKey, &ShortID, &Server, &ServerName}) {
    if (s->size() >= 4) out.push_back(*s);
  }
  return out;
}

base::Result<Profile> ParseVLESS(std::string_view text) {
  const auto u = ParseURL(base::TrimSpace(text));
  if (!u || u->Scheme != "vless") return std::unexpected(InvalidProfile("not a vless:// link"));
  const Query q = ParseQuery(u->RawQuery);
  if (QueryGet(q, "security") != "reality") return std::unexpected(InvalidProfile("security must be reality"));
  const std::string type = QueryGet(q, "type");
  // A missing type passes as well. The value is only tested here and has no field in the profile.
  if (!type.empty() && type != "tcp" && type != "raw") {
    return std::unexpected(InvalidProfile("transport must be tcp"));
  }
  int64_t port = 0;
  // Only the number format is settled here; the range is left to Validate.
  if (!base::ParseInt64(u->Port(), port)) return std::unexpected(InvalidProfile("bad port"));
  Profile p;
  // The name is escaped twice by some link generators; a malformed second escape gives no name.
  // Escapes can spell bytes that are no UTF-8; they are replaced here, as the JSON form replaces
  // them, so the profile stored in profile.json is the one this import returns.
  if (auto name = Unescape(u->Fragment, EscapeMode::PathSegment)) p.Name = base::ToValidUTF8(*name);
  p.Server = u->Hostname();
  p.ServerPort = port;
  // QueryGet gives an empty string for a missing parameter, so a link without sni or pbk is
  // refused by Validate, while one without sid passes.
  p.ServerName = QueryGet(q, "sni");
  p.PublicKey = QueryGet(q, "pbk");
  p.ShortID = QueryGet(q, "sid");
  p.Flow = QueryGet(q, "flow");
  p.Fingerprint = QueryGet(q, "fp");
  // Without a user part the UUID stays empty and fails its pattern in Validate.
  if (u->HasUser) p.UUID = u->Username;
  auto valid = p.Validate();
  if (!valid) return std::unexpected(valid.error());
  return p;
}

base::Result<Profile> ParseJSONProfile(std::string_view bytes) {
  Profile p;
  // The table holds pointers into p, so decoding writes straight into the profile; a half-filled p
  // is discarded when decoding fails.
  const std::vector<base::JsonField> fields = {
      base::JsonField::Str("name", &p.Name),
      base::JsonField::Str("server", &p.Server),
      base::JsonField::Int("server_port", &p.ServerPort),
      base::JsonField::Str("uuid", &p.UUID),
      base::JsonField::Str("server_name", &p.ServerName),
      base::JsonField::Str("public_key", &p.PublicKey),
      base::JsonField::Str("short_id", &p.ShortID),
      base::JsonField::Str("flow", &p.Flow),
      base::JsonField::Str("fingerprint", &p.Fingerprint),
  };
  if (base::DecodeFields(bytes, fields) != base::JsonDecodeStatus::Ok) {
    return std::unexpected(InvalidProfile("bad JSON profile"));
  }
  auto valid = p.Validate();
  if (!valid) return std::unexpected(valid.error());
  return p;
}

base::Result<Profile> ParseAny(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  // Only this exact lower-case prefix selects the link reader; everything else is read as JSON.
  if (trimmed.substr(0, 8) == "vless://") return ParseVLESS(trimmed);
  return ParseJSONProfile(trimmed);
}

std::string EncodeProfile(const Profile& p) {
  // ordered_json writes members in the order they are added, so reordering these statements
  // changes the bytes of the file.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!p.Name.empty()) j["name"] = p.Name;
  j["server"] = p.Server;
  j["server_port"] = p.ServerPort;
  j["uuid"] = p.UUID;
  j["server_name"] = p.ServerName;
  j["public_key"] = p.PublicKey;
  j["short_id"] = p.ShortID;
  if (!p.Flow.empty()) j["flow"] = p.Flow;
  if (!p.Fingerprint.empty()) j["fingerprint"] = p.Fingerprint;
  return base::DumpIndented(j);
}

base::Result<Profile> ImportProfile(const std::string& dataDir, std::string_view text) {
  auto p = ParseAny(text);
  if (!p) return p;
  (void)base::MakeDirs(dataDir);  // a missing folder fails the write below, with its own error
  auto written = base::WriteFileAtomic(base::JoinPath(dataDir, "profile.json"), EncodeProfile(*p));
  if (!written) return std::unexpected(written.error());
  return p;
}

base::Result<Profile> LoadProfile(const std::string& dataDir) {
  // Nine short fields: anything near the bound is not a profile the client wrote.
  auto bytes = base::ReadOwnFile(base::JoinPath(dataDir, "profile.json"), 64 * 1024);
  if (!bytes) return base::Fail("no profile imported yet");
  return ParseJSONProfile(*bytes);
}

}  // namespace configgen
