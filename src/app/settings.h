// The user settings kept in settings.json: report consent, install id and routing mode.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace app {

struct Settings {
  bool ErrorReporting = true;
  std::string InstallID;
  std::string Mode;  // "smart", "global", or empty (smart)

  bool operator==(const Settings&) const = default;
};

// The process-wide record and its lock. Start-up reads and writes it before other tasks exist;
// afterwards every reader and writer holds settingsMu.
Settings& settings();
std::mutex& settingsMu();

// Fills the record from settings.json in dataDir. A missing file gives the defaults; a member
// other than the consent of the wrong type keeps its default; a missing install id is created and
// saved at once. A file that exists but cannot be read or parsed, or whose consent is not a
// boolean, must not turn reports on: the record then has reporting off, the file is left as it
// is for the rest of this run (saveSettings writes nothing), and the error says why.
base::Result<void> loadSettings(const std::string& dataDir);
// Writes the record to settings.json (atomically, owner-only); a failure leaves the old file.
// Does nothing after a load that found the file unusable.
void saveSettings(const std::string& dataDir);

// The file's exact bytes for a record.
std::string EncodeSettings(const Settings& s);
// The record a file's bytes give: defaults for text that is not JSON, and a member of the wrong
// type keeps its default. A missing install id stays empty here.
Settings DecodeSettings(std::string_view bytes);
// The same, with an error when the text is not JSON or the consent member is not a boolean.
base::Result<Settings> DecodeSettingsStrict(std::string_view bytes);

}  // namespace app
