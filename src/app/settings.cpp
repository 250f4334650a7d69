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

void loadSettings(const std::string& dataDir) {
  auto bytes = base::ReadFile(base::JoinPath(dataDir, "settings.json"));
  settings() = bytes ? DecodeSettings(*bytes) : Settings();
  if (settings().InstallID.empty()) {
    settings().InstallID = report::NewInstallID();
    saveSettings(dataDir);
  }
}

void saveSettings(const std::string& dataDir) {
  // The settings in memory stay in force for this run either way; a failed write only means the
  // next start reads the previous file, and there is no one to tell from the tasks that save.
  (void)base::WriteFileAtomic(base::JoinPath(dataDir, "settings.json"), EncodeSettings(settings()));
}

}  // namespace app
