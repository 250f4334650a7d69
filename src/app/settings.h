// The user settings kept in settings.json: report consent, install id and routing mode.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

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

// Fills the record from settings.json in dataDir: defaults for anything unreadable, a member of
// the wrong type keeps its default, and a missing install id is created and saved at once.
void loadSettings(const std::string& dataDir);
// Writes the record to settings.json (atomically, owner-only); a failure leaves the old file.
void saveSettings(const std::string& dataDir);

// The file's exact bytes for a record.
std::string EncodeSettings(const Settings& s);
// The record a file's bytes give: defaults for text that is not JSON, and a member of the wrong
// type keeps its default. A missing install id stays empty here.
Settings DecodeSettings(std::string_view bytes);

}  // namespace app
