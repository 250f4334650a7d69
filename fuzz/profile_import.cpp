// Fuzz target: the profile import, both forms (a vless:// link or a JSON object), exactly as the
// user's pasted text or picked file reaches it. A profile that is accepted must come back from
// profile.json unchanged, and validating it again must change nothing.
#include <cstdint>
#include <string_view>

#include "configgen/profile.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = configgen::ParseAny(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().Is(base::ErrorKind::InvalidProfile));
    FUZZ_CHECK(parsed.error().Message().starts_with("invalid profile: "));
    return 0;
  }
  configgen::Profile again = *parsed;
  FUZZ_CHECK(again.Validate().has_value());
  FUZZ_CHECK(again == *parsed);
  auto stored = configgen::ParseJSONProfile(configgen::EncodeProfile(*parsed));
  FUZZ_CHECK(stored.has_value());
  FUZZ_CHECK(*stored == *parsed);
  return 0;
}
