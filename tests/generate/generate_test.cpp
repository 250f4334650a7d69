/*
 * Checks the configuration generator by parsing its output and comparing it with JSON written out
 * here. The built-in template is compared as a whole first; the Generate tests then start from
 * SampleProfile and WindowsRunOptions, change a few options and look at the parts of the tree
 * those options touch. Generate takes the profile by reference and normalises it in place, so a
 * test that calls it directly passes a named Profile, while gen works on a copy. The closing tests
 * run replaceAll, findTag and isCNDirect on small literals, without the generator around them.
 */
#include "configgen/generate.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/files.h"
#include "generate/sample_profile.h"
#include "support/must.h"

namespace {

using configgen::Generate;
using configgen::Options;
using configgen::Profile;
using generate_test::SampleProfile;
using generate_test::WindowsRunOptions;
using json = nlohmann::json;
using testing_support::Must;

// Takes the profile by value, so the normalising that Generate does never reaches the caller's
// copy. A failed generation is recorded with its message and yields a null value; the test goes
// on, and a later at() on that value throws.
json gen(const Options& o, Profile p = SampleProfile()) {
  auto out = Generate(p, o);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out ? json::parse(*out) : json();
}

// Returns a copy, so it may be given the temporary tree that gen returns. A missing tag gives
// null, which makes the caller's comparison fail with both values printed; a tree with no
// "inbounds" at all throws.
json inbound(const json& tree, const char* tag) {
  static const json none;
  const json* found = configgen::findTag(tree.at("inbounds"), tag);
  return found ? *found : none;
}

// The member of the list with that tag; a missing one fails the test with its name.
const json& tagged(const json& list, const char* tag) {
  // The result is a reference into the list, so the list has to outlive it: pass part of a named
  // tree, not of a temporary.
  const json* found = configgen::findTag(list, tag);
  if (found == nullptr) throw std::runtime_error(std::string("no entry tagged \"") + tag + "\"");
  return *found;
}

bool hasInbound(const json& tree, const char* tag) {
  return configgen::findTag(tree.at("inbounds"), tag) != nullptr;
}

// Index of the first route rule that holds the member, or -1.
int ruleWith(const json& tree, const char* key) {
  const json& rules = tree.at("route").at("rules");
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].contains(key)) return static_cast<int>(i);
  }
  // Callers rule out -1 before they use the position after the match: -1 + 1 is 0, so the check
  // would otherwise look at the first rule of the list.
  return -1;
}

bool anyRuleWith(const json& rules, const char* key) {
  return std::any_of(rules.begin(), rules.end(), [&](const json& r) { return r.contains(key); });
}

// Keeps the order of the list, so comparing the result checks order as well as membership. An
// entry without a tag throws.
std::vector<std::string> tags(const json& list) {
  std::vector<std::string> out;
  for (const json& e : list) out.push_back(e.at("tag").get<std::string>());
  return out;
}

// Every object's members, in document order, must be in strictly ascending byte order.
void expectSortedKeys(const nlohmann::ordered_json& value, const std::string& where) {
  // Only ordered_json can show this: plain json sorts members as it parses, so the check would
  // pass for text in whatever order.
  if (value.is_object()) {
    std::string previous;
    // The first member has nothing before it. Comparing it with the initial empty string would
    // wrongly reject a member whose name is empty.
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) {
        EXPECT_LT(previous, it.key()) << "at " << where;
      }
      previous = it.key();
      first = false;
      // The path grows on the way down, so a failure names its place, for example
      // "$.route.rules[0].inbound".
      expectSortedKeys(it.value(), where + "." + it.key());
    }
  } else if (value.is_array()) {
    // The order of array elements carries meaning and is not judged here; elements are only
    // searched for objects and numbers further down.
    for (size_t i = 0; i < value.size(); ++i)
      expectSortedKeys(value[i], where + "[" + std::to_string(i) + "]");
  } else if (value.is_number()) {
    // Unsigned values count as integers too. 9000 passes, while 9000.0 is parsed as floating point
    // and fails.
    EXPECT_TRUE(value.is_number_integer()) << "non-integral number at " << where;
  }
}

// The built-in template, member by member. Every value here decides where traffic goes: a changed
// "final", a dropped IPv6 reject rule or two route rules in another order would each leak or block
// traffic without any other test noticing, so the whole decoded template is compared at once.
json listedTemplate() {
  // The literal leaves "rule_set" empty; the code below it appends the six remote sets and then
  // the three inline ones. Arrays are compared position by position, so the order of these appends
  // is part of what the test demands.
  json t = json::parse(R"({
    "log": {"level": "warn", "timestamp": true},
    "dns": {
      "servers": [
        {"type": "https", "tag": "dns-remote", "server": "1.1.1.1", "detour": "proxy"},
        {"type": "udp", "tag": "dns-cn", "server": "223.5.5.5"}
      ],
      "rules": [
        {"rule_set": ["cn-extra", "geosite-cn", "geosite-apple@cn", "geosite-microsoft@cn", "geosite-steam@cn",
                      "geosite-category-games@cn"],
         "action": "route", "server": "dns-cn"}
      ],
      "final": "dns-remote",
      "strategy": "ipv4_only"
    },
    "http_clients": [{"tag": "via-proxy", "detour": "proxy"}],
    "inbounds": [
      {"type": "tun", "tag": "tun-in", "interface_name": "halvarn-tun", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
       "mtu": 9000,
       "auto_route": true, "strict_route": true, "stack": "mixed"},
      {"type": "mixed", "tag": "report-in", "listen": "127.0.0.1", "listen_port": 0,
       "users": [{"username": "__REPORT_USER__", "password": "__REPORT_PASS__"}]}
    ],
    "outbounds": [
      {"type": "vless", "tag": "proxy", "server": "__SERVER__", "server_port": 443, "uuid": "__UUID__",
       "flow": "xtls-rprx-vision", "packet_encoding": "xudp",
       "tls": {"enabled": true, "server_name": "dl.google.com",
               "utls": {"enabled": true, "fingerprint": "chrome"},
               "reality": {"enabled": true, "public_key": "__PUBLIC_KEY__", "short_id": "__SHORT_ID__"}}},
      {"type": "direct", "tag": "direct"}
    ],
    "route": {
      "rules": [
        {"inbound": ["report-in"], "outbound": "proxy"},
        {"action": "sniff"},
        {"type": "logical", "mode": "or", "rules": [{"protocol": "dns"}, {"port": 53}], "action": "hijack-dns"},
        {"ip_version": 6, "action": "reject"},
        {"ip_is_private": true, "outbound": "direct"},
        {"ip_cidr": ["__SERVER_IP__/32"], "outbound": "direct"},
        {"port": [853], "action": "reject"},
        {"rule_set": ["encrypted-dns"], "action": "reject"},
        {"rule_set": ["cn-extra", "cn-extra-ip", "geosite-cn", "geosite-apple@cn", "geosite-microsoft@cn",
                      "geosite-steam@cn", "geosite-category-games@cn", "geoip-cn"],
         "outbound": "direct"},
        {"network": ["udp"], "port": [443], "action": "reject"}
      ],
      "rule_set": [],
      "final": "proxy",
      "auto_detect_interface": true,
      "default_domain_resolver": "dns-cn"
    },
    "experimental": {"cache_file": {"enabled": true, "path": "__CACHE_PATH__"}}
  })");
  // The published sets, each fetched through the proxy and first read from the file of the same
  // name in the install's rulesets folder.
  const std::pair<const char*, const char*> remote[] = {
      {"geosite-cn", "sing-geosite"},       {"geoip-cn", "sing-geoip"},
      {"geosite-apple@cn", "sing-geosite"}, {"geosite-microsoft@cn", "sing-geosite"},
      {"geosite-steam@cn", "sing-geosite"}, {"geosite-category-games@cn", "sing-geosite"},
  };
  // A reference into t, not a copy: the appends below must land in the tree that is returned.
  json& sets = t["route"]["rule_set"];
  for (const auto& [tag, repo] : remote) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
    // each append adds one object and not a list of lists.
    sets.push_back({{"type", "remote"},
                    {"tag", tag},
                    {"format", "binary"},
                    {"url", std::string("https://raw.githubusercontent.com/SagerNet/") + repo + "/rule-set/" +
                                tag + ".srs"},
                    {"http_client", "via-proxy"},
                    {"update_interval", "1d"},
                    {"initial_path", std::string("__RULESET_DIR__/") + tag + ".srs"}});
  }
  sets.push_back(json::parse(R"({"type": "inline", "tag": "cn-extra", "rules": [{"domain_suffix": [
      "douyin.com", "toutiao.com", "ixigua.com", "bytedance.com", "snssdk.com", "amemv.com", "zijieapi.com",
      "byteimg.com", "douyinpic.com", "pstatp.com", "douyinstatic.com", "bytecdn.cn", "douyincdn.com",
      "douyinvod.com", "zjcdn.com", "bytedns.net", "volcengine.com", "volces.com", "volccdn.com", "wscdns.com",
      "wsglb0.com", "qiniucdn.com", "qbox.me", "myqcloud.com", "qcloud.com", "tencentcos.cn",
      "tencentcloudapi.com", "tencent-cloud.net"]}]})"));
  // This set holds address ranges, so like geoip-cn it is named in the direct route rule but not
  // in the DNS rule, which lists only the sets of names.
  sets.push_back(json::parse(R"({"type": "inline", "tag": "cn-extra-ip", "rules": [{"ip_cidr": [
      "43.128.0.0/10", "129.226.0.0/16", "150.109.0.0/16", "162.62.0.0/16", "170.106.0.0/16"]}]})"));
  // Both rules carry port 443, so the set covers that port alone. Port 853 has a reject rule of
  // its own, which stands earlier in the route rules.
  sets.push_back(json::parse(R"({"type": "inline", "tag": "encrypted-dns", "rules": [
      {"domain_suffix": ["cloudflare-dns.com", "one.one.one.one", "mozilla.cloudflare-dns.com",
                         "chrome.cloudflare-dns.com", "dns.google", "dns.google.com", "dns.quad9.net",
                         "dns11.quad9.net", "doh.opendns.com", "dns.adguard-dns.com", "dns.nextdns.io",
                         "firefox.dns.nextdns.io", "doh.dns.sb", "doh.cleanbrowsing.org", "dns.twnic.tw",
                         "dns.alidns.com", "doh.pub", "dot.pub", "doh.360.cn"],
       "port": [443]},
      {"ip_cidr": ["1.1.1.1/32", "1.0.0.1/32", "8.8.8.8/32", "8.8.4.4/32", "9.9.9.9/32", "149.112.112.112/32",
                   "208.67.222.222/32", "208.67.220.220/32", "223.5.5.5/32", "223.6.6.6/32", "119.29.29.29/32",
                   "1.12.12.12/32", "120.53.53.53/32", "101.226.4.6/32", "94.140.14.14/32", "94.140.15.15/32",
                   "2606:4700:4700::1111/128", "2001:4860:4860::8888/128"],
       "port": [443]}]})"));
  return t;
}

// Parses the template twice. Plain json sorts members, so the difference ignores their order
// inside objects but still sees the order of rules and sets; the order of the top-level sections
// is lost there and needs the ordered parse.
TEST(BaseTemplate, IsTheListedConfiguration) {
  const json tree = json::parse(configgen::BaseTemplate());
  // The differences as a JSON patch from the listing to the template: one line per changed value.
  const json differences = json::diff(listedTemplate(), tree);
  EXPECT_TRUE(differences.empty()) << differences.dump(1);

  // Sections in the listed order (the order of members within a section does not matter).
  const auto ordered = nlohmann::ordered_json::parse(configgen::BaseTemplate());
  std::vector<std::string> sections;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) sections.push_back(it.key());
  EXPECT_EQ(sections, (std::vector<std::string>{"log", "dns", "http_clients", "inbounds", "outbounds",
                                                "route", "experimental"}));
}

// Each remote set's first copy ships in the install's rulesets folder under the set's tag.
TEST(BaseTemplate, EveryRemoteSetShipsInTheRuleSetFolder) {
  const json tree = json::parse(configgen::BaseTemplate());
  std::vector<std::string> remoteFiles;
  for (const json& set : tree.at("route").at("rule_set")) {
    // Inline sets carry their rules in the template itself and have no file to ship.
    if (set.at("type") == "remote") remoteFiles.push_back(set.at("tag").get<std::string>() + ".srs");
  }
  // The template names geosite-cn before geoip-cn, so its order is not alphabetical and has to be
  // brought into line with the folder listing.
  std::sort(remoteFiles.begin(), remoteFiles.end());
  // Equality works in both directions: a remote set without a file fails, and so does a file left
  // in the folder after its set has gone from the template.
  EXPECT_EQ(remoteFiles, Must(base::ListDir(HALVARN_TEST_RULESETS_DIR, ".srs"),
                              "listing the rule-set folder " + std::string(HALVARN_TEST_RULESETS_DIR)));
}

// One run with the full set of options, compared section by section with the values expected after
// substitution.
TEST(Generate, WindowsRunConfiguration) {
  Profile p = SampleProfile();
  auto bytes = Generate(p, WindowsRunOptions());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Searches the raw text before it is parsed, so a leftover is found wherever it stands, in a
  // member name or a value. This works as long as the sample values do not have that shape
  // themselves.
  EXPECT_FALSE(RE2::PartialMatch(*bytes, "__[A-Z_]+__")) << "a placeholder survived";
  json tree = json::parse(*bytes);

  EXPECT_EQ(tree["log"], json::parse(R"({"level":"warn","timestamp":true})"));
  EXPECT_EQ(inbound(tree, "tun-in"), json::parse(R"({"type":"tun","tag":"tun-in","interface_name":"Halvarn",
      "address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"mtu":9000,"auto_route":true,"strict_route":true,"stack":"mixed"})"));
  EXPECT_EQ(inbound(tree, "report-in"), json::parse(R"({"type":"mixed","tag":"report-in","listen":"127.0.0.1",
      "listen_port":23001,"users":[{"username":"ru-5f3a","password":"rp-9c1e"}]})"));
  // The whole outbound is compared because the template's port and TLS server name are ordinary
  // values. The placeholder search above would not notice if the profile's 8443 and its own server
  // name had failed to replace them.
  EXPECT_EQ(tagged(tree["outbounds"], "proxy"), json::parse(R"({"type":"vless","tag":"proxy",
      "server":"vpn.example.net","server_port":8443,"uuid":"c8ba4b04-2ac2-4fe5-9d61-dc1a1679618a",
      "flow":"xtls-rprx-vision","packet_encoding":"xudp","tls":{"enabled":true,"server_name":"www.example.org",
      "utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,
      "public_key":"c1oIB6JekhDNMEsdOEfzLpqg8wVR1HVYYn2jHR4xE3k","short_id":"0123456789abcdef"}}})"));
  // The template has only "cache_file" here; "clash_api" is added by the generator from the port
  // and the secret in the options.
  EXPECT_EQ(tree["experimental"], json::parse(R"({
      "cache_file":{"enabled":true,"path":"C:/Users/u/AppData/Local/HalvarnVPN/cache.db"},
      "clash_api":{"external_controller":"127.0.0.1:23002","secret":"cs-77d0"}})"));
  int remote = 0;
  for (const json& set : tree["route"]["rule_set"]) {
    // Inline sets have no "initial_path". Skipping them leaves the six remote ones of the nine
    // sets.
    if (!set.contains("initial_path")) continue;
    EXPECT_EQ(set["initial_path"],
              "C:/Program Files/Tessevo/rulesets/" + set["tag"].get<std::string>() + ".srs");
    ++remote;
  }
  // The count keeps the loop honest: if no set had an "initial_path", every pass would be skipped
  // and nothing compared.
  EXPECT_EQ(remote, 6);
  // As many rules as in the template: the rule for the server is rewritten where it stands, not
  // added beside the old one.
  EXPECT_EQ(tree["route"]["rules"].size(), 10u);
  EXPECT_FALSE(tree["route"].contains("find_process"));
}

TEST(Generate, OutputBytesAreCanonical) {
  Options o = WindowsRunOptions();
  // The bypass list brings process rules and "find_process" into the output, so the key check also
  // covers members that the template does not have.
  o.BypassProcess = {"b.exe", "a.exe"};
  Profile p = SampleProfile();
  auto first = Generate(p, o);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string& bytes = *first;

  // These ten characters fix the two-space indent and the sorted sections: "dns" comes first in
  // the output, although the template begins with "log".
  EXPECT_EQ(bytes.substr(0, 10), "{\n  \"dns\":");
  // The text ends at the closing brace, without a line feed.
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_NE(bytes.find("\n  \"log\": {\n    \"level\": \"warn\",\n    \"timestamp\": true\n  },\n"),
            std::string::npos);
  EXPECT_NE(bytes.find("\"mtu\": 9000,"), std::string::npos);
  expectSortedKeys(nlohmann::ordered_json::parse(bytes), "$");

  // A fresh template per call: a global call in between leaves no trace in the next one.
  Options global = o;
  // Global mode removes rules and rule sets. If it removed them from a template shared between
  // calls, the next smart result would lack them.
  global.Mode = "global";
  ASSERT_TRUE(Generate(p, global));
  // The profile has been normalised by the earlier calls, so equal bytes also show that
  // normalising it again changes nothing.
  auto again = Generate(p, o);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, bytes);
}

// The template's "__SERVER_IP__/32" rule has to become one that fits the server: a domain rule for
// a name, a /32 for IPv4, a /128 for IPv6. The entry starting with 300 looks like IPv4, but 300
// exceeds 255, so it counts as a name. The IPv4-mapped entry is written as IPv6 and gets /128.
TEST(Generate, ServerItselfIsReachedDirectly) {
  struct Case {
    std::string server;
    json rule;
  };
  const Case cases[] = {
      {"vpn.example.net", json::parse(R"({"domain":["vpn.example.net"],"outbound":"direct"})")},
      {"300.1.2.3", json::parse(R"({"domain":["300.1.2.3"],"outbound":"direct"})")},
      {"203.0.113.5", json::parse(R"({"ip_cidr":["203.0.113.5/32"],"outbound":"direct"})")},
      // A "/32" after an IPv6 address would send a quarter of the address space direct.
      {"2001:db8::5", json::parse(R"({"ip_cidr":["2001:db8::5/128"],"outbound":"direct"})")},
      {"::ffff:203.0.113.5", json::parse(R"({"ip_cidr":["::ffff:203.0.113.5/128"],"outbound":"direct"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    json tree = gen(WindowsRunOptions(), SampleProfile(c.server));
    const json& rules = tree["route"]["rules"];
    const int priv = ruleWith(tree, "ip_is_private");
    ASSERT_GE(priv, 0);
    // The rule is looked up by its place right after the private-address rule, so a correct rule
    // in the wrong position fails as well.
    EXPECT_EQ(rules.at(priv + 1), c.rule);
    EXPECT_EQ(rules.size(), 10u);
    EXPECT_EQ(tagged(tree["outbounds"], "proxy").at("server"), c.server);
  }
}

// Covers the accepted modes and the refusal of others. Global is checked by what it takes away
// from smart and by what has to survive.
TEST(Generate, Modes) {
  Profile p = SampleProfile();
  Options smart = WindowsRunOptions();
  smart.Mode = "smart";
  Options empty = WindowsRunOptions();
  // An empty mode means smart, down to the last byte.
  EXPECT_EQ(Must(Generate(p, smart)), Must(Generate(p, empty)));

  json smartTree = gen(smart);
  // Six remote and three inline sets.
  EXPECT_EQ(smartTree["route"]["rule_set"].size(), 9u);
  EXPECT_EQ(std::count_if(smartTree["route"]["rules"].begin(), smartTree["route"]["rules"].end(),
                          configgen::isCNDirect),
            1);

  Options globalOptions = WindowsRunOptions();
  globalOptions.Mode = "global";
  json global = gen(globalOptions);
  EXPECT_EQ(global["dns"]["rules"], json::array());
  const json& rules = global["route"]["rules"];
  // One fewer than the ten of smart mode: the direct rule for the Chinese sets is the one that
  // goes.
  EXPECT_EQ(rules.size(), 9u);
  EXPECT_TRUE(std::none_of(rules.begin(), rules.end(), configgen::isCNDirect));
  EXPECT_NE(std::find(rules.begin(), rules.end(),
                      json::parse(R"({"rule_set":["encrypted-dns"],"action":"reject"})")),
            rules.end());
  // Eight of the nine sets go along with the rules that named them. The set that stays is still
  // used by the reject rule checked above.
  EXPECT_EQ(tags(global["route"]["rule_set"]), std::vector<std::string>{"encrypted-dns"});
  EXPECT_EQ(global["dns"]["final"], "dns-remote");

  // Mode names are case-sensitive. The message quotes the value with its quotation mark and line
  // feed escaped, so it stays on one line whatever was passed in.
  const std::pair<std::string, std::string> bad[] = {
      {"Smart", "unknown mode \"Smart\""},
      {"GLOBAL", "unknown mode \"GLOBAL\""},
      {"fast\"\n", "unknown mode \"fast\\\"\\n\""},
  };
  for (const auto& [mode, message] : bad) {
    Options o = WindowsRunOptions();
    o.Mode = mode;
    Profile q = SampleProfile();
    auto out = Generate(q, o);
    ASSERT_FALSE(out) << mode;
    EXPECT_EQ(out.error().Message(), message);
    // Callers tell a bad profile from bad options by this kind, so an unknown mode must not carry
    // it.
    EXPECT_FALSE(out.error().Is(base::ErrorKind::InvalidProfile));
  }
}

// A bypassed program needs three things together: a direct route rule, a DNS rule that sends its
// lookups to "dns-cn", and "find_process" switched on. With an empty list none of them may appear.
TEST(Generate, BypassPrograms) {
  const json names = json::array({"WeChat.exe", "QQ Music.exe"});
  const json routeRule = {{"process_name", names}, {"outbound", "direct"}};
  const json dnsRule = {{"process_name", names}, {"action", "route"}, {"server", "dns-cn"}};
  struct Case {
    std::string mode;
    std::vector<std::string> bypass;
    bool expectRules;
  };
  const Case cases[] = {
      {"smart", {}, false},
      {"smart", {"WeChat.exe", "QQ Music.exe"}, true},
      {"global", {"WeChat.exe", "QQ Music.exe"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + "/" + std::to_string(c.bypass.size()));
    Options o = WindowsRunOptions();
    o.Mode = c.mode;
    o.BypassProcess = c.bypass;
    json tree = gen(o);
    const json& rules = tree["route"]["rules"];
    const json& dnsRules = tree["dns"]["rules"];
    if (!c.expectRules) {
      EXPECT_FALSE(anyRuleWith(rules, "process_name"));
      EXPECT_FALSE(anyRuleWith(dnsRules, "process_name"));
      EXPECT_FALSE(tree["route"].contains("find_process"));
      continue;
    }
    const int priv = ruleWith(tree, "ip_is_private");
    ASSERT_GE(priv, 0);
    EXPECT_EQ(rules.at(priv + 1), routeRule);
    // The order is private addresses, bypassed programs, then the server.
    EXPECT_EQ(rules.at(priv + 2).at("domain"), json::array({"vpn.example.net"})) << "server rule follows";
    // Stands first, ahead of the rule for the Chinese sets in smart mode.
    EXPECT_EQ(dnsRules.at(0), dnsRule);
    // Global mode empties the DNS rules, so the bypass rule is alone: 0 + 1. Smart mode keeps its
    // one rule: 1 + 1.
    EXPECT_EQ(dnsRules.size(), c.mode == "global" ? 1u : 2u);
    EXPECT_EQ(tree["route"]["find_process"], true);
  }
}

// A given name is used as it is, spaces included; an empty one leaves the template's name in
// place.
TEST(Generate, AdapterName) {
  struct Case {
    std::string interfaceName, expectName;
  };
  const Case cases[] = {
      {"Halvarn", "Halvarn"},
      {"", "halvarn-tun"},
      {"Tessevo 2", "Tessevo 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaceName);
    Options o = WindowsRunOptions();
    o.InterfaceName = c.interfaceName;
    json tun = inbound(gen(o), "tun-in");
    EXPECT_EQ(tun["interface_name"], c.expectName);
    // IPv6 enters the tunnel too, where the reject rule meets it: without an address of that
    // family the adapter takes none of it, and on Windows it would leave by the uplink.
    EXPECT_EQ(tun["address"], json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));
    EXPECT_FALSE(tun.contains("exclude_package"));
  }
}

// The inbound and its route rule depend on different options. The inbound needs the port, the user
// and the password; the rule needs only the port and the user. With port 23001, user "u" and no
// password, the inbound goes and the rule stays.
TEST(Generate, ReportInbound) {
  struct Case {
    int port;
    std::string user, pass;
    bool inbound, rule;
  };
  const Case cases[] = {
      {23001, "u", "p", true, true},  {0, "u", "p", false, false}, {0, "", "", false, false},
      {23001, "u", "", false, true},  // the rule outlives its inbound; the core accepts that
      {23001, "", "p", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + "/" + c.user + "/" + c.pass);
    Options o = WindowsRunOptions();
    o.ReportPort = c.port;
    o.ReportUser = c.user;
    o.ReportPass = c.pass;
    json tree = gen(o);
    EXPECT_EQ(hasInbound(tree, "report-in"), c.inbound);
    if (c.inbound) {
      EXPECT_EQ(inbound(tree, "report-in")["listen_port"], c.port);
    }
    const json& rules = tree["route"]["rules"];
    const bool rule =
        std::find(rules.begin(), rules.end(),
                  json::parse(R"({"inbound":["report-in"],"outbound":"proxy"})")) != rules.end();
    EXPECT_EQ(rule, c.rule);
  }
}

// Port 0 leaves the API out, and then an empty secret is no error. A port without a secret is
// refused, so the API is never configured without one.
TEST(Generate, LocalAPI) {
  Options off = WindowsRunOptions();
  off.ClashPort = 0;
  off.ClashSecret = "";
  json tree = gen(off);
  EXPECT_EQ(tree["experimental"].size(), 1u);
  EXPECT_TRUE(tree["experimental"].contains("cache_file"));

  Options noSecret = WindowsRunOptions();
  noSecret.ClashSecret = "";
  Profile p = SampleProfile();
  auto out = Generate(p, noSecret);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "ClashSecret required with ClashPort");
}

// The replacement keeps the tag "tun-in" and the first place in the list. Comparing the whole
// object shows that nothing of the adapter, such as its addresses or "auto_route", is left behind.
TEST(Generate, NoTUNReplacesTheAdapterByALoopbackProxy) {
  const json expected =
      json::parse(R"({"type":"mixed","tag":"tun-in","listen":"127.0.0.1","listen_port":1080})");
  Options o = WindowsRunOptions();
  o.NoTUN = true;
  o.MixedPort = 1080;
  json tree = gen(o);
  EXPECT_EQ(inbound(tree, "tun-in"), expected);
  EXPECT_EQ(tags(tree["inbounds"]), (std::vector<std::string>{"tun-in", "report-in"}));
}

TEST(Generate, LogLevel) {
  // Only the first pair spells out its type; the others are bare braces and take theirs from it.
  // The empty level stands for "warn".
  for (const auto& [level, expected] :
       {std::pair<std::string, std::string>{"", "warn"}, {"warn", "warn"}, {"debug", "debug"}}) {
    Options o = WindowsRunOptions();
    o.LogLevel = level;
    EXPECT_EQ(gen(o)["log"]["level"], expected) << level;
  }
}

// Cases with two faults show which one is reported: the profile comes before the folders, the
// folders before the mode, and the mode before the API secret. A change in the order of the checks
// changes the message here.
TEST(Generate, ErrorsInTheirOrder) {
  struct Case {
    std::string name;
    Profile profile;
    Options options;
    std::string message;
    bool invalidProfile;
  };
  Profile badPort = SampleProfile();
  // Above 65535, the highest port number there is.
  badPort.ServerPort = 70000;
  Options noDirs = WindowsRunOptions();
  noDirs.RuleSetDir = "";
  Options noCache = WindowsRunOptions();
  noCache.CachePath = "";
  Options badModeNoSecret = WindowsRunOptions();
  badModeNoSecret.Mode = "auto";
  badModeNoSecret.ClashSecret = "";
  Options noSecret = WindowsRunOptions();
  noSecret.ClashSecret = "";
  Options noDirsBadMode = noDirs;
  noDirsBadMode.Mode = "auto";
  const Case cases[] = {
      {"profile first", badPort, noDirs, "invalid profile: server_port out of range", true},
      {"rule-set folder", SampleProfile(), noDirsBadMode, "RuleSetDir and CachePath required", false},
      {"cache path", SampleProfile(), noCache, "RuleSetDir and CachePath required", false},
      {"mode before API", SampleProfile(), badModeNoSecret, "unknown mode \"auto\"", false},
      {"API", SampleProfile(), noSecret, "ClashSecret required with ClashPort", false},
  };
  // Copied on purpose: Generate needs a profile it may change, and the cases are const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Generate(c.profile, c.options);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.message);
    EXPECT_EQ(out.error().Is(base::ErrorKind::InvalidProfile), c.invalidProfile);
  }
}

// Port 0 becomes 443, the server name is lowered and loses its final dot, and the fingerprint
// given here yields to the template's.
TEST(Generate, NormalisesTheProfileItWasGiven) {
  Profile p = SampleProfile();
  p.ServerPort = 0;
  p.ServerName = "WWW.Example.ORG.";
  p.Fingerprint = "firefox";
  // Works on a copy, so p still holds the raw values when expected is taken from it and when
  // Generate is called on it directly below.
  json tree = gen(WindowsRunOptions(), p);
  Profile expected = p;
  ASSERT_TRUE(expected.Validate());
  auto again = Generate(p, WindowsRunOptions());
  ASSERT_TRUE(again);
  EXPECT_EQ(p, expected) << "Generate validates in place";
  EXPECT_EQ(p.ServerName, "www.example.org");
  const json& proxy = tagged(tree["outbounds"], "proxy");
  EXPECT_EQ(proxy["server_port"], 443);
  EXPECT_EQ(proxy["tls"]["server_name"], "www.example.org");
  EXPECT_EQ(proxy["tls"]["utls"]["fingerprint"], "chrome");
}

// Inserted values look like placeholders and must come out untouched. If the result were scanned
// again, the password "__REPORT_USER__" would turn into the user name. The folder also shows its
// backslash becoming a forward slash while the token after it stays.
TEST(Generate, ValuesAreNeverReadAsPlaceholders) {
  Options o = WindowsRunOptions();
  o.ReportUser = "__UUID__";
  o.ReportPass = "__REPORT_USER__";
  o.RuleSetDir = "D:\\__SERVER__";
  json tree = gen(o);
  EXPECT_EQ(inbound(tree, "report-in")["users"][0],
            json::parse(R"({"username":"__UUID__","password":"__REPORT_USER__"})"));
  EXPECT_EQ(tagged(tree["route"]["rule_set"], "geoip-cn").at("initial_path"), "D:/__SERVER__/geoip-cn.srs");
}

TEST(ReplaceAll, ReplacesInEveryTextAndNowhereElse) {
  // "__B__" yields the text of another entry: reading replaced text again would turn it into "1".
  // "__A_LONG__" begins like "__A__" but does not contain it, so each must be matched in full.
  const configgen::PlaceholderTable table = {{"__A__", "1"}, {"__B__", "__A__"}, {"__A_LONG__", "L"}};
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"("__A__")", R"("1")"},
      {R"("x__A__y__A__")", R"("x1y1")"},
      {R"("__A____A__")", R"("11")"},
      {R"("___A__")", R"("_1")"},
      {R"("__A_LONG__/__A__")", R"("L/1")"},
      {R"("__B__")", R"("__A__")"},
      {R"("__C__ __a__")", R"("__C__ __a__")"},
      {R"({"__A__":["__A__",5,true,null,{"k":"__A__"}]})", R"({"__A__":["1",5,true,null,{"k":"1"}]})"},
  };
  // The underscores are the delicate part. "__A____A__" is two tokens back to back and gives "11";
  // in "___A__" the match starts at the second underscore, so one is left and the result is "_1".
  // Member names and unknown or lower-case tokens stay as they are.
  for (const Case& c : cases) {
    EXPECT_EQ(configgen::replaceAll(json::parse(c.in), table), json::parse(c.out)) << c.in;
  }
}

TEST(FindTag, FirstObjectWithThatTag) {
  // The number, the bare string and the object whose tag is 5 must be passed over without an
  // exception. Of the two real matches the first wins, the one with "n" 1.
  json list = json::parse(R"([1,"proxy",{"tag":5},{"tag":"proxy","n":1},{"tag":"proxy","n":2}])");
  ASSERT_NE(configgen::findTag(list, "proxy"), nullptr);
  EXPECT_EQ(configgen::findTag(list, "proxy")->at("n"), 1);
  EXPECT_EQ(configgen::findTag(list, "direct"), nullptr);
  // A single object is not a list, so nothing is found even though it carries the tag.
  json object = json::parse(R"({"tag":"proxy"})");
  EXPECT_EQ(configgen::findTag(object, "proxy"), nullptr);
}

// A rule counts only if it is an object, goes to "direct" and has a "rule_set" array that contains
// "geosite-cn"; "geoip-cn" alone is not enough. Other shapes must give false and not throw,
// because Modes runs this over whole rule lists, where many rules have no "rule_set".
TEST(IsCNDirect, OnlyTheChinaDirectRule) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"rule_set":["cn-extra","geosite-cn","geoip-cn"],"outbound":"direct"})", true},
      {R"({"rule_set":["geosite-cn"],"outbound":"direct"})", true},
      {R"({"rule_set":["geosite-cn"],"outbound":"proxy"})", false},
      {R"({"rule_set":["geoip-cn"],"outbound":"direct"})", false},
      {R"({"rule_set":["encrypted-dns"],"action":"reject"})", false},
      {R"({"rule_set":"geosite-cn","outbound":"direct"})", false},
      {R"({"outbound":"direct"})", false},
      {R"("geosite-cn")", false},
  };
  for (const auto& [rule, expected] : cases)
    EXPECT_EQ(configgen::isCNDirect(json::parse(rule)), expected) << rule;
}

}  // namespace
