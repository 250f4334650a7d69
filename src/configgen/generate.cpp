/*
 * Builds the core's JSON configuration by parsing the built-in template and editing the tree for
 * one profile and one set of options. Generate validates the profile first, because build copies
 * the normalised fields, and turns template and JSON exceptions into failed results. Placeholders
 * are filled before the structural edits, since the search for the server's own route rule
 * compares against the finished address text. The route rules are held in a local variable during
 * the edits and put back near the end, so a step in between must change that copy and not the
 * tree.
 */
#include "configgen/generate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/ip.h"
#include "base/json_io.h"
#include "base/strings.h"

namespace configgen {

namespace {

using json = nlohmann::json;

// A built-in template that lacks a section the generator edits; caught in Generate so that no
// exception leaves the module.
struct TemplateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Looks the key up without creating it, so a template gap raises TemplateError and is not papered
// over with a null. The returned reference points into the tree, and the callers edit through it.
json& member(json& object, const char* key, json::value_t type) {
  if (!object.is_object()) throw TemplateError(std::string("no object around \"") + key + "\"");
  auto it = object.find(key);
  if (it == object.end() || it->type() != type) {
    throw TemplateError(std::string("missing or mistyped \"") + key + "\"");
  }
  return *it;
}

json& objectMember(json& object, const char* key) { return member(object, key, json::value_t::object); }
json& arrayMember(json& object, const char* key) { return member(object, key, json::value_t::array); }

// The pointer refers to the string inside value and is good only while that value is neither
// changed nor moved.
const std::string* tagOf(const json& value) {
  if (!value.is_object()) return nullptr;
  auto it = value.find("tag");
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool isText(const json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// True when object[key] is an array of exactly one text equal to `text`.
bool isSingleTextArray(const json& object, const char* key, std::string_view text) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_array() && it->size() == 1 && isText((*it)[0], text);
}

std::string substitute(const std::string& text, const PlaceholderTable& table) {
  // Every placeholder begins with two underscores, so only those spots need a closer look.
  size_t pos = text.find("__");
  if (pos == std::string::npos) return text;
  std::string out;
  size_t copied = 0;
  while (pos != std::string::npos) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& entry : table) {
      const std::string& name = entry.first;
      if (name.empty() || text.compare(pos, name.size(), name) != 0) continue;
      // When several names match at one spot the longest wins, whatever the table order:
      // "__A__B__" is preferred to "__A__".
      if (best == nullptr || name.size() > best->first.size()) best = &entry;
    }
    if (best == nullptr) {
      // Going on by a single character finds overlapping underscores: in "___UUID__" the name
      // begins at position 1, not 0.
      pos = text.find("__", pos + 1);
      continue;
    }
    out.append(text, copied, pos - copied);
    out += best->second;
    copied = pos + best->first.size();
    pos = text.find("__", copied);
  }
  out.append(text, copied, std::string::npos);
  return out;
}

void replaceInPlace(json& value, const PlaceholderTable& table) {
  switch (value.type()) {
    case json::value_t::object:
    case json::value_t::array:
      for (json& child : value) replaceInPlace(child, table);
      break;
    case json::value_t::string:
      value = substitute(value.get_ref<const std::string&>(), table);
      break;
    default:
      break;
  }
}

// The rules that stay keep their order. get_ref throws a JSON exception when rules is no array,
// and Generate reports that as a template failure.
void eraseRules(json& rules, bool (*drop)(const json&)) {
  auto& items = rules.get_ref<json::array_t&>();
  std::erase_if(items, drop);
}

// A rule that lists further inbounds beside "report-in" does not count and is kept.
bool isReportRule(const json& rule) { return isSingleTextArray(rule, "inbound", "report-in"); }

// Integral numbers must be written without fraction; the decoder already reads "9000" as an
// integer, this also covers any integral value held as a double.
void integralNumbers(json& value) {
  if (value.is_structured()) {
    for (json& child : value) integralNumbers(child);
    return;
  }
  if (!value.is_number_float()) return;
  const double d = value.get<double>();
  // The bounds lie just inside the int64_t range, about 9.22e18, because casting a double outside
  // it is undefined. So 9000.0 becomes 9000, while 0.5, infinities and larger values stay doubles.
  if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
    value = static_cast<int64_t>(d);
  }
}

json nameArray(const std::vector<std::string>& names) {
  json out = json::array();
  for (const std::string& n : names) out.push_back(n);
  return out;
}

base::Result<std::string> build(const Profile& p, const Options& o) {
  // Step 3: a fresh tree per call, so no call sees another call's edits.
  json tree = json::parse(BaseTemplate());

  // The values go into the parsed tree and not into JSON text, so quotes in them need no escaping
  // here. Both paths get forward slashes, e.g. C:\data becomes C:/data.
  const PlaceholderTable table = {
      {"__RULESET_DIR__", base::ReplaceAll(o.RuleSetDir, "\\", "/")},
      {"__CACHE_PATH__", base::ReplaceAll(o.CachePath, "\\", "/")},
      {"__SERVER__", p.Server},
      {"__SERVER_IP__", p.Server},
      {"__UUID__", p.UUID},
      {"__PUBLIC_KEY__", p.PublicKey},
      {"__SHORT_ID__", p.ShortID},
      {"__REPORT_USER__", o.ReportUser},
      {"__REPORT_PASS__", o.ReportPass},
  };
  replaceInPlace(tree, table);

  if (!o.LogLevel.empty()) objectMember(tree, "log")["level"] = o.LogLevel;

  // The pointer aims into the outbounds array, so no outbound may be added or removed while it is
  // in use.
  json* proxy = findTag(arrayMember(tree, "outbounds"), "proxy");
  if (proxy == nullptr) throw TemplateError("no outbound tagged \"proxy\"");
  (*proxy)["server_port"] = p.ServerPort;
  json& tls = objectMember(*proxy, "tls");
  tls["server_name"] = p.ServerName;
  objectMember(tls, "utls")["fingerprint"] = "chrome";
  (*proxy)["flow"] = "xtls-rprx-vision";

  json& route = objectMember(tree, "route");
  // Moving leaves a null at route["rules"] until the local copy is put back below. A failure
  // return in between does no harm, as the whole tree is dropped with it.
  json rules = std::move(arrayMember(route, "rules"));

  // The server itself is always reached directly. A host name needs a domain rule; an IPv6
  // address needs a full-length prefix, since "/32" would send 2^96 addresses direct.
  const std::string serverCIDR = p.Server + "/32";
  const bool serverIsIP = base::IsIP(p.Server);
  const bool serverIsIPv6 = base::IsIPv6(p.Server);
  for (json& rule : rules) {
    // The rule is recognised by its finished text, "<server>/32". For an IPv4 server that is
    // already a single-address prefix, so the rule is left alone.
    if (!isSingleTextArray(rule, "ip_cidr", serverCIDR)) continue;
    if (!serverIsIP) {
      rule = json{{"domain", json::array({p.Server})}, {"outbound", "direct"}};
    } else if (serverIsIPv6) {
      rule["ip_cidr"][0] = p.Server + "/128";
    }
  }

  const bool reportInbound = o.ReportPort != 0 && !o.ReportUser.empty() && !o.ReportPass.empty();
  json& inbounds = arrayMember(tree, "inbounds");
  json newInbounds = json::array();
  // The list is rebuilt in template order, and an inbound with another tag, or none, passes
  // through unchanged.
  for (json& inbound : inbounds) {
    // tag points into inbound, so it must not be read once inbound has been moved into the new
    // list.
    const std::string* tag = tagOf(inbound);
    if (tag != nullptr && *tag == "tun-in") {
      if (o.NoTUN) {
        // The replacement keeps the tag "tun-in", so rules that select traffic by this inbound tag
        // go on matching.
        newInbounds.push_back(json{
            {"type", "mixed"}, {"tag", "tun-in"}, {"listen", "127.0.0.1"}, {"listen_port", o.MixedPort}});
        continue;
      }
      if (!o.InterfaceName.empty()) inbound["interface_name"] = o.InterfaceName;
      newInbounds.push_back(std::move(inbound));
    } else if (tag != nullptr && *tag == "report-in") {
      if (!reportInbound) continue;
      inbound["listen_port"] = o.ReportPort;
      newInbounds.push_back(std::move(inbound));
    } else {
      newInbounds.push_back(std::move(inbound));
    }
  }
  inbounds = std::move(newInbounds);

  if (o.ReportPort == 0 || o.ReportUser.empty()) {
    eraseRules(rules, isReportRule);
  }

  json& dns = objectMember(tree, "dns");

  if (o.Mode == "global") {
    // This has to come before the bypass step, which puts its own rule into the DNS list; in the
    // other order that rule would be wiped out.
    dns["rules"] = json::array();
    // These rules refer to the geosite-cn set, which the loop below removes from the declared
    // sets, so both must go together.
    eraseRules(rules, isCNDirect);
    json kept = json::array();
    for (json& set : arrayMember(route, "rule_set")) {
      const std::string* tag = tagOf(set);
      if (tag != nullptr && *tag == "encrypted-dns") kept.push_back(std::move(set));
    }
    route["rule_set"] = std::move(kept);
  } else if (!o.Mode.empty() && o.Mode != "smart") {
    return base::Fail("unknown mode " + base::Quote(o.Mode));
  }

  if (!o.BypassProcess.empty()) {
    const json names = nameArray(o.BypassProcess);
    // The bypass rule is placed directly behind the first rule with "ip_is_private" true, so
    // everything ahead of that spot keeps its precedence. If no such rule exists, the route list
    // is left as it is.
    auto privateRule = std::find_if(rules.begin(), rules.end(), [](const json& r) {
      if (!r.is_object()) return false;
      auto it = r.find("ip_is_private");
      return it != r.end() && it->is_boolean() && it->get<bool>();
    });
    if (privateRule != rules.end()) {
      rules.insert(privateRule + 1, json{{"process_name", names}, {"outbound", "direct"}});
    }
    json& dnsRules = arrayMember(dns, "rules");
    // At the front, this rule is tried before the other DNS rules, so lookups by the listed
    // programs go to dns-cn.
    dnsRules.insert(dnsRules.begin(),
                    json{{"process_name", names}, {"action", "route"}, {"server", "dns-cn"}});
    route["find_process"] = true;
  }

  if (o.ClashPort != 0) {
    if (o.ClashSecret.empty()) return base::Fail("ClashSecret required with ClashPort");
    // The whole object is assigned, so a clash_api section already in the template is replaced and
    // not merged.
    objectMember(tree, "experimental")["clash_api"] =
        json{{"external_controller", "127.0.0.1:" + std::to_string(o.ClashPort)}, {"secret", o.ClashSecret}};
  }

  // Changes to the local rules after this point would no longer reach the output.
  route["rules"] = std::move(rules);

  // Runs after the last edit, so numbers set by the steps above are covered too.
  integralNumbers(tree);
  return base::DumpIndented(tree);
}

}  // namespace

// The caller's profile keeps the changes made by Validate, even when a later step fails.
base::Result<std::string> Generate(Profile& profile, const Options& options) {
  if (auto valid = profile.Validate(); !valid) return std::unexpected(valid.error());
  if (options.RuleSetDir.empty() || options.CachePath.empty()) {
    return base::Fail("RuleSetDir and CachePath required");
  }
  try {
    return build(profile, options);
  } catch (const TemplateError& e) {
    // The JSON handler beneath covers a template that does not parse as well as wrong types met
    // during the edits; both handlers give the same message prefix.
    return base::Fail(std::string("core configuration template: ") + e.what());
  } catch (const json::exception& e) {
    return base::Fail(std::string("core configuration template: ") + e.what());
  }
}

// The tree is taken by value, so a caller that passes a copy keeps its own tree unchanged.
nlohmann::json replaceAll(nlohmann::json tree, const PlaceholderTable& table) {
  replaceInPlace(tree, table);
  return tree;
}

nlohmann::json* findTag(nlohmann::json& list, std::string_view tag) {
  if (!list.is_array()) return nullptr;
  for (json& element : list) {
    const std::string* t = tagOf(element);
    if (t != nullptr && *t == tag) return &element;
  }
  return nullptr;
}

const nlohmann::json* findTag(const nlohmann::json& list, std::string_view tag) {
  // Casting const away is sound because the other overload only reads the list, and the result
  // becomes const again on return.
  return findTag(const_cast<nlohmann::json&>(list), tag);
}

bool isCNDirect(const nlohmann::json& rule) {
  if (!rule.is_object()) return false;
  auto sets = rule.find("rule_set");
  if (sets == rule.end() || !sets->is_array()) return false;
  auto outbound = rule.find("outbound");
  if (outbound == rule.end() || !isText(*outbound, "direct")) return false;
  // One match is enough: a rule with "geosite-cn" and further sets counts as well, and global mode
  // then removes it whole.
  return std::any_of(sets->begin(), sets->end(), [](const json& s) { return isText(s, "geosite-cn"); });
}

}  // namespace configgen
