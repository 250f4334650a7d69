// Fuzz target: decoding the core API's connection list (GET /connections), the reply the route
// log reads every few seconds. Properties:
// - a reply that is not JSON never decodes;
// - where no object repeats a member name (in any letter case), the result is what a reading of
//   the whole JSON tree by the documented rules gives: the reply is an object (or null), its
//   "connections" an array (or null) of objects (or nulls); "id" and "rule" are texts, "metadata"
//   an object whose "host" and "destinationIP" are texts, "chains" an array of texts; null leaves
//   a member alone (an empty chain list for "chains"; an empty entry in a list); any other type in
//   these places fails the reply, and every other member, at any depth, is ignored;
// - what decodes, written back in the core's shape, decodes to the same list.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "fuzz_check.h"
#include "runner/route_log.h"

namespace {

using json = nlohmann::ordered_json;
using runner::ClashConn;

bool same(const std::vector<ClashConn>& a, const std::vector<ClashConn>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].Host != b[i].Host || a[i].DestinationIP != b[i].DestinationIP ||
        a[i].Chains != b[i].Chains || a[i].Rule != b[i].Rule) {
      return false;
    }
  }
  return true;
}

// A text member: set from a text, left alone by null; anything else fails.
bool text(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool is(const std::string& key, std::string_view name) { return base::EqualFoldASCII(key, name); }

std::optional<ClashConn> readConn(const json& e) {
  ClashConn c;
  if (e.is_null()) return c;
  if (!e.is_object()) return std::nullopt;
  for (auto it = e.begin(); it != e.end(); ++it) {
    const json& v = it.value();
    if (is(it.key(), "id")) {
      if (!text(v, c.ID)) return std::nullopt;
    } else if (is(it.key(), "rule")) {
      if (!text(v, c.Rule)) return std::nullopt;
    } else if (is(it.key(), "metadata")) {
      if (v.is_null()) continue;
      if (!v.is_object()) return std::nullopt;
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (is(m.key(), "host") && !text(m.value(), c.Host)) return std::nullopt;
        if (is(m.key(), "destinationIP") && !text(m.value(), c.DestinationIP)) return std::nullopt;
      }
    } else if (is(it.key(), "chains")) {
      c.Chains.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) return std::nullopt;
      for (const json& name : v) {
        if (name.is_null()) {
          c.Chains.emplace_back();
        } else if (name.is_string()) {
          c.Chains.push_back(name.get<std::string>());
        } else {
          return std::nullopt;
        }
      }
    }
  }
  return c;
}

std::optional<std::vector<ClashConn>> readTree(const json& reply) {
  std::vector<ClashConn> out;
  if (reply.is_null()) return out;
  if (!reply.is_object()) return std::nullopt;
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (!is(it.key(), "connections")) continue;
    out.clear();
    if (it.value().is_null()) continue;
    if (!it.value().is_array()) return std::nullopt;
    for (const json& e : it.value()) {
      auto c = readConn(e);
      if (!c) return std::nullopt;
      out.push_back(std::move(*c));
    }
  }
  return out;
}

// Parses the reply as a tree, noting whether any object repeats a member name in any letter case
// (the tree keeps only one of them, so it cannot tell which one the decoder took).
json parseNoting(std::string_view text, bool& repeated) {
  std::vector<std::vector<std::string>> names;
  repeated = false;
  auto note = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) names.emplace_back();
    if (event == json::parse_event_t::object_end && !names.empty()) names.pop_back();
    if (event == json::parse_event_t::key && !names.empty()) {
      const std::string lower = base::ToLowerASCII(parsed.get<std::string>());
      for (const std::string& n : names.back()) repeated = repeated || n == lower;
      names.back().push_back(lower);
    }
    return true;
  };
  return json::parse(text.begin(), text.end(), note, false);
}

std::string encode(const std::vector<ClashConn>& conns) {
  json list = json::array();
  for (const ClashConn& c : conns) {
    list.push_back({{"id", c.ID},
                    {"metadata", {{"host", c.Host}, {"destinationIP", c.DestinationIP}}},
                    {"chains", c.Chains},
                    {"rule", c.Rule}});
  }
  return json{{"connections", list}}.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto decoded = runner::DecodeConnections(raw);

  const std::string text = base::IsValidUTF8(raw) ? std::string(raw) : base::ToValidUTF8(raw);
  bool repeated = false;
  const json tree = parseNoting(text, repeated);
  if (tree.is_discarded()) {
    FUZZ_CHECK(!decoded.has_value());
    return 0;
  }
  if (!repeated) {
    const auto expected = readTree(tree);
    FUZZ_CHECK(decoded.has_value() == expected.has_value());
    if (decoded) FUZZ_CHECK(same(*decoded, *expected));
  }
  if (decoded) {
    const auto again = runner::DecodeConnections(encode(*decoded));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*again, *decoded));
  }
  return 0;
}
