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
      {"mode of the wrong type", "{\"error_reporting\":false,\"install_id\":\"" + kID + "\",\"mode\":7}", false, "", true, false},
      {"keys in any case", "{\"ERROR_REPORTING\":false,\"Install_Id\":\"" + kID + "\",\"other\":[1]}", false, "", true, false},
      {"empty install id", "{\"error_reporting\":false,\"install_id\":\"\",\"mode\":\"smart\"}", false, "smart", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Sandbox box;
    if (c.file) box.Write("settings.json", *c.file);
    ASSERT_TRUE(app::loadSettings(box.Path()));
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

// A file that is there but unusable must not turn reports on for a user who turned them off:
// reporting stays off for this run, the file keeps its bytes even when the tray saves, and the
// error says what is wrong. Loading a good file afterwards works as before.
TEST(Settings, AnUnusableFileKeepsReportsOffAndIsLeftAlone) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: a folder stands where the file should be
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"error_reporting\":false,\"install_id\":\"" + kID + "\"", "not valid JSON"},
      {"not JSON at all", "not json at all", "not valid JSON"},
      {"consent of the wrong type", "{\"error_reporting\":\"no\",\"install_id\":\"" + kID + "\"}",
       "error_reporting is not true or false"},
      {"consent a number", "{\"error_reporting\":0,\"install_id\":\"" + kID + "\"}",
       "error_reporting is not true or false"},
      {"cannot be read", std::nullopt, "settings.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Sandbox box;
    if (c.file) {
      box.Write("settings.json", *c.file);
    } else {
      ASSERT_TRUE(base::MakeDirs(box / "settings.json"));
    }
    auto loaded = app::loadSettings(box.Path());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().Message().find(c.error), std::string::npos) << loaded.error().Message();
    EXPECT_FALSE(settings().ErrorReporting);
    EXPECT_TRUE(isInstallID(settings().InstallID)) << "reports need an id once the user turns them on";
    // The tray's switch saves after a change; the file still stays as the user left it.
    settings().Mode = "global";
    app::saveSettings(box.Path());
    if (c.file) {
      EXPECT_EQ(box.Read("settings.json"), *c.file);
    } else {
      EXPECT_FALSE(base::ReadFile(box / "settings.json"));
    }
  }
  // The next start with a good file reads and saves it as usual.
  testing_support::Sandbox box;
  box.Write("settings.json", "{\"error_reporting\":false,\"install_id\":\"\"}");
  ASSERT_TRUE(app::loadSettings(box.Path()));
  EXPECT_FALSE(settings().ErrorReporting);
  EXPECT_EQ(box.Read("settings.json"), app::EncodeSettings(settings()));
}

TEST(Settings, FileFormat) {
  EXPECT_EQ(app::EncodeSettings({true, kID, ""}),
            "{\n  \"error_reporting\": true,\n  \"install_id\": \"" + kID + "\"\n}");
  EXPECT_EQ(app::EncodeSettings({false, kID, "smart"}),
            "{\n  \"error_reporting\": false,\n  \"install_id\": \"" + kID + "\",\n  \"mode\": \"smart\"\n}");
}

TEST(Settings, SaveReplacesTheFileAndAFailedSaveKeepsIt) {
  testing_support::Sandbox box;
  ASSERT_TRUE(app::loadSettings(box.Path()));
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
