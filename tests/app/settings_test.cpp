#include <gtest/gtest.h>

#include <re2/re2.h>

#include "app/settings.h"
#include "base/files.h"
#include "support/sandbox.h"

namespace {

using app::settings;

const std::string kID = "0b7c6c1e-3f4c-4d2a-9e61-3a0c5d7e8f90";

bool isInstallID(const std::string& s) {
  return RE2::FullMatch(s, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
}

TEST(Settings, LoadTable) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no settings.json
    bool reporting;
    std::string mode;
    bool keepsID;    // the install id is the one in the file
    bool rewritten;  // the file changes at load
  };
  const std::vector<Case> cases = {
      {"first start", std::nullopt, true, "", false, true},
      {"only an install id", "{\"install_id\":\"" + kID + "\"}", true, "", true, false},
      {"reporting off and global", "{\"error_reporting\":false,\"install_id\":\"" + kID + "\",\"mode\":\"global\"}", false, "global", true, false},
      {"reporting of the wrong type", "{\"error_reporting\":\"no\",\"install_id\":\"" + kID + "\",\"mode\":\"global\"}", true, "global", true, false},
      {"keys in any case", "{\"ERROR_REPORTING\":false,\"Install_Id\":\"" + kID + "\",\"other\":[1]}", false, "", true, false},
      {"not JSON", "not json at all", true, "", false, true},
      {"empty install id", "{\"error_reporting\":false,\"install_id\":\"\",\"mode\":\"smart\"}", false, "smart", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Sandbox box;
    if (c.file) box.Write("settings.json", *c.file);
    app::loadSettings(box.Path());
    EXPECT_EQ(settings().ErrorReporting, c.reporting);
    EXPECT_EQ(settings().Mode, c.mode);
    EXPECT_TRUE(isInstallID(settings().InstallID) || c.keepsID) << settings().InstallID;
    if (c.keepsID) {
      EXPECT_EQ(settings().InstallID, kID);
    }
    const std::string after = box.Read("settings.json");
    if (c.rewritten) {
      EXPECT_EQ(after, app::EncodeSettings(settings()));
    } else {
      EXPECT_EQ(after, *c.file);
    }
  }
}

TEST(Settings, FileFormat) {
  EXPECT_EQ(app::EncodeSettings({true, kID, ""}),
            "{\n  \"error_reporting\": true,\n  \"install_id\": \"" + kID + "\"\n}");
  EXPECT_EQ(app::EncodeSettings({false, kID, "smart"}),
            "{\n  \"error_reporting\": false,\n  \"install_id\": \"" + kID + "\",\n  \"mode\": \"smart\"\n}");
}

TEST(Settings, SaveReplacesTheFileAndAFailedSaveKeepsIt) {
  testing_support::Sandbox box;
  app::loadSettings(box.Path());
  settings().Mode = "smart";
  app::saveSettings(box.Path());
  EXPECT_NE(box.Read("settings.json").find("\"mode\": \"smart\""), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(base::FileMode(box / "settings.json"), 0600);
#endif
  // A folder that cannot be written: nothing changes on disk and nothing is thrown.
  app::saveSettings(box / "missing/folder");
  EXPECT_FALSE(base::FileExists(box / "missing/folder/settings.json"));
}

}  // namespace
