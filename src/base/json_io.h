// JSON reading into flat records (member names matched without regard to case) and the
// two-space writer the client uses for its own files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {

// One member of a flat record: its JSON key and where a value of the expected type goes.
struct JsonField {
  enum class Type { String, Bool, Int64 };
  std::string key;
  Type type;
  void* target;  // std::string*, bool* or int64_t*, by type

  static JsonField Str(std::string key, std::string* t) { return {std::move(key), Type::String, t}; }
  static JsonField Bool(std::string key, bool* t) { return {std::move(key), Type::Bool, t}; }
  static JsonField Int(std::string key, int64_t* t) { return {std::move(key), Type::Int64, t}; }
};

enum class JsonDecodeStatus {
  Ok,
  Syntax,    // not one well-formed JSON value (or text after it); nothing was assigned
  Mismatch,  // a value of the wrong type; that field was left alone, all others were taken
};

// Decodes one JSON object into the fields, in document order: member names match keys without
// regard to ASCII letter case, unknown members are ignored, null leaves a field alone, a later
// duplicate wins. Integers must be written without fraction or exponent and fit 64 bits.
// Invalid UTF-8 in texts is replaced by U+FFFD.
JsonDecodeStatus DecodeFields(std::string_view bytes, const std::vector<JsonField>& fields);

// Two spaces per level, no final line break; invalid UTF-8 in texts is replaced, never thrown.
std::string DumpIndented(const nlohmann::ordered_json& value);
std::string DumpIndented(const nlohmann::json& value);

}  // namespace base
