/*
 * Fills caller-supplied variables from a JSON object without building a document tree.
 * DecodeFields repairs the text's encoding, checks its syntax in one pass, then parses it again
 * with FieldSax receiving the events. The handler remembers the field that the latest top-level
 * key selected and stores the value that follows through the field's target pointer. DumpIndented
 * is the writing side.
 */
#include "base/json_io.h"

#include <limits>

#include "base/strings.h"

namespace base {

namespace {

using json = nlohmann::json;

// Receives nlohmann's parse events. Its callbacks return true even after a mismatch, because false
// would stop the parse and leave later fields unread.
class FieldSax {
 public:
  explicit FieldSax(const std::vector<JsonField>& fields) : fields_(fields) {}

  bool mismatch = false;

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool v) {
    boolValue_ = v;
    return scalar(Kind::Bool);
  }
  bool number_integer(json::number_integer_t v) {
    intValue_ = v;
    return scalar(Kind::Int);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    // The parser reports non-negative integers as unsigned. One above 9223372036854775807 would
    // turn negative in the cast, so it counts as a wrong type instead.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return scalar(Kind::Other);
    intValue_ = static_cast<int64_t>(v);
    return scalar(Kind::Int);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Other); }
  bool string(json::string_t& v) {
    // The pointer is used by scalar() before this callback returns; the text belongs to the
    // parser.
    stringValue_ = &v;
    return scalar(Kind::String);
  }
  bool binary(json::binary_t&) { return scalar(Kind::Other); }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      topIsObject_ = true;
    } else if (depth_ == 1) {
      containerValue();
    }
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) mismatch = true;
    if (depth_ == 1) containerValue();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  // Keys count at depth 1 alone, so in {"a":{"b":1}} the inner "b" cannot fill a field named "b".
  // When two fields match, the first in the list is taken.
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      current_ = nullptr;
      for (const JsonField& f : fields_) {
        if (EqualFoldASCII(f.key, k)) {
          current_ = &f;
          break;
        }
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Kind { Null, Bool, Int, String, Other };

  // An object or array where a field expects a plain value is a mismatch. Clearing current_ keeps
  // anything after it from being stored in that field.
  void containerValue() {
    if (current_ != nullptr) mismatch = true;
    current_ = nullptr;
  }

  bool scalar(Kind kind) {
    if (depth_ == 0) {
      // A top-level null leaves every field alone; any other scalar is the wrong type.
      if (kind != Kind::Null) mismatch = true;
      return true;
    }
    // Array elements at depth 1 also end here, since no key has set current_.
    if (depth_ != 1 || current_ == nullptr || kind == Kind::Null) return true;
    const JsonField& f = *current_;
    current_ = nullptr;
    switch (f.type) {
      // The type tag decides the cast of the untyped target, so each JsonField's type must agree
      // with what its pointer really points to.
      case JsonField::Type::String:
        if (kind != Kind::String) break;
        *static_cast<std::string*>(f.target) = *stringValue_;
        return true;
      case JsonField::Type::Bool:
        if (kind != Kind::Bool) break;
        *static_cast<bool*>(f.target) = boolValue_;
        return true;
      case JsonField::Type::Int64:
        if (kind != Kind::Int) break;
        *static_cast<int64_t*>(f.target) = intValue_;
        return true;
    }
    mismatch = true;
    return true;
  }

  const std::vector<JsonField>& fields_;
  const JsonField* current_ = nullptr;
  int depth_ = 0;
  bool topIsObject_ = false;
  bool boolValue_ = false;
  int64_t intValue_ = 0;
  json::string_t* stringValue_ = nullptr;
};

}  // namespace

JsonDecodeStatus DecodeFields(std::string_view raw, const std::vector<JsonField>& fields) {
  // Invalid UTF-8 inside a text becomes U+FFFD rather than failing the whole record (outside a
  // text it is a syntax error either way).
  const std::string sanitized = IsValidUTF8(raw) ? std::string() : ToValidUTF8(raw);
  const std::string_view bytes = sanitized.empty() ? raw : std::string_view(sanitized);
  // Validate the whole text first so that a syntax error assigns nothing.
  if (!json::accept(bytes.begin(), bytes.end())) return JsonDecodeStatus::Syntax;
  FieldSax sax(fields);
  json::sax_parse(bytes.begin(), bytes.end(), &sax);
  return sax.mismatch ? JsonDecodeStatus::Mismatch : JsonDecodeStatus::Ok;
}

// ordered_json writes members in insertion order; the nlohmann::json overload below writes them
// sorted by key.
std::string DumpIndented(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DumpIndented(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace base
