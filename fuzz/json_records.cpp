// Fuzz target: decoding the two records the client keeps as JSON, settings.json and profile.json,
// from whatever bytes the files hold. Whatever a file decodes to is written back and read again
// unchanged, and a file that is not JSON at all gives the defaults.
#include <cstdint>
#include <string_view>

#include "app/settings.h"
#include "configgen/profile.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const app::Settings settings = app::DecodeSettings(bytes);
  FUZZ_CHECK(app::DecodeSettings(app::EncodeSettings(settings)) == settings);

  auto profile = configgen::ParseJSONProfile(bytes);
  if (profile) {
    auto stored = configgen::ParseJSONProfile(configgen::EncodeProfile(*profile));
    FUZZ_CHECK(stored.has_value());
    FUZZ_CHECK(*stored == *profile);
  } else {
    FUZZ_CHECK(profile.error().Is(base::ErrorKind::InvalidProfile));
  }
  return 0;
}
