#include "app/settings.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_io.h"
#include "report/scrub.h"

namespace app {

Settings& settings() {
  static Settings* s = new Settings();  // never destroyed: tasks may read it while the process ends
  return *s;
}

std::mutex& settingsMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::string EncodeSettings(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error_reporting"] = s.ErrorReporting;
  j["install_id"] = s.InstallID;
  if (!s.Mode.empty()) j["mode"] = s.Mode;
  return base::DumpIndented(j);
}

namespace {

// Set when start-up found settings.json unusable: the file stays as the user left it.
bool& keepFile() {
  static bool* keep = new bool(false);
  return *keep;
}

}  // namespace

Settings DecodeSettings(std::string_view bytes) {
  Settings candidate;
  const std::vector<base::JsonField> fields = {
      base::JsonField::Bool("error_reporting", &candidate.ErrorReporting),
      base::JsonField::Str("install_id", &candidate.InstallID),
      base::JsonField::Str("mode", &candidate.Mode),
  };
  // Text that is not JSON at all leaves every default; a member of the wrong type only its own.
  if (base::DecodeFields(bytes, fields) == base::JsonDecodeStatus::Syntax) return Settings();
  return candidate;
}

base::Result<Settings> DecodeSettingsStrict(std::string_view bytes) {
  // The consent alone first: a value of another type must not fall back to the default "on".
  bool consent = true;
  switch (base::DecodeFields(bytes, {base::JsonField::Bool("error_reporting", &consent)})) {
    case base::JsonDecodeStatus::Syntax:
      return base::Fail("settings.json is not valid JSON");
    case base::JsonDecodeStatus::Mismatch:
      return base::Fail("settings.json: error_reporting is not true or false");
    case base::JsonDecodeStatus::Ok:
      break;
  }
  return DecodeSettings(bytes);
}

base::Result<void> loadSettings(const std::string& dataDir) {
  keepFile() = false;
  // A few short members: anything near the bound is not a settings file of ours.
  auto bytes = base::ReadOwnFile(base::JoinPath(dataDir, "settings.json"), 64 * 1024);
  base::Result<Settings> loaded = Settings();
  if (bytes) {
    loaded = DecodeSettingsStrict(*bytes);
  } else if (!bytes.error().Is(base::ErrorKind::NotFound)) {
    loaded = std::unexpected(bytes.error());
  }
  if (!loaded) {
    // A user who opted out must not be opted in by a file that broke: no reports in this run,
    // and the file waits for the user (or the next start) as it is.
    settings() = Settings{.ErrorReporting = false, .InstallID = report::NewInstallID(), .Mode = ""};
    keepFile() = true;
    return std::unexpected(loaded.error());
  }
  settings() = *loaded;
  if (settings().InstallID.empty()) {
    settings().InstallID = report::NewInstallID();
    saveSettings(dataDir);
  }
  return {};
}

void saveSettings(const std::string& dataDir) {
  if (keepFile()) return;
  // The settings in memory stay in force for this run either way; a failed write only means the
  // next start reads the previous file, and there is no one to tell from the tasks that save.
  (void)base::WriteFileAtomic(base::JoinPath(dataDir, "settings.json"), EncodeSettings(settings()));
}

}  // namespace app
