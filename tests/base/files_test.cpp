// The client's own files: replaced whole even when the writer is killed, and the leftovers of
// such kills removed at the next start.
#include "base/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "app/settings.h"
#include "configgen/generate.h"
#include "configgen/profile.h"
#include "generate/sample_profile.h"
#include "report/report.h"
#include "support/file_time.h"
#include "support/must.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Must;
using testing_support::Sandbox;

struct FilePair {
  std::string name;  // the file, relative to the data folder
  std::string a;     // its content before the trial
  std::string b;     // the other content the writer puts in
};

// Names the case in test listings.
void PrintTo(const FilePair& f, std::ostream* os) { *os << f.name; }

// Two real contents of each file the client writes for itself.
std::vector<FilePair> clientFiles() {
  configgen::Profile first = generate_test::SampleProfile();
  configgen::Profile second = generate_test::SampleProfile("203.0.113.5");
  second.Name = "香港 01";
  const app::Settings on{.ErrorReporting = true, .InstallID = "0b5e6f10-1111-4222-8333-444455556666"};
  const app::Settings off{.ErrorReporting = false, .InstallID = on.InstallID, .Mode = "global"};
  const configgen::Options smart = generate_test::WindowsRunOptions();
  configgen::Options global = smart;
  global.Mode = "global";
  global.BypassProcess = {"WeChat.exe"};
  configgen::Profile p = generate_test::SampleProfile();
  const std::string smartConfig = Must(configgen::Generate(p, smart));
  const std::string globalConfig = Must(configgen::Generate(p, global));
  const report::Report crash{.TS = "2025-03-01T08:05:09Z",
                             .Platform = "windows",
                             .ClientVersion = "1.1.1",
                             .ErrorType = "crash",
                             .Detail = "panic: runtime error",
                             .CoreVersion = "1.14.3-halvarn.1",
                             .OSVersion = "Windows 10.0.19045",
                             .InstallID = on.InstallID};
  report::Report routing = crash;
  routing.ErrorType = "routing_fail";
  routing.Detail = std::string(7000, 'd');
  return {
      {"profile.json", configgen::EncodeProfile(first), configgen::EncodeProfile(second)},
      {"settings.json", app::EncodeSettings(on), app::EncodeSettings(off)},
      {"config.json", smartConfig, globalConfig},
      {"reports/1740816309000000000-0a1b2c3d.json", report::Serialize(crash), report::Serialize(routing)},
  };
}

class KillTrial : public testing::TestWithParam<FilePair> {};

// A writer killed at a random moment of replacing the file, a thousand times: every time the file
// holds exactly the old or the new content. The temporary files the kills leave behind carry the
// writer's name pattern, and once a minute old the start-up cleanup removes every one of them.
TEST_P(KillTrial, FileHoldsTheOldOrTheNewContent) {
  constexpr int kTrials = 1000;
  const FilePair& f = GetParam();
  Sandbox box;
  const std::string dataDir = box / "data";
  const std::string target = base::JoinPath(dataDir, f.name);
  const std::string started = target + ".started";
  ASSERT_TRUE(base::MakeDirs(base::DirName(target)));
  box.Write("a", f.a);
  box.Write("b", f.b);
  ASSERT_TRUE(base::WriteFileAtomic(target, f.a));

  std::mt19937 rng(std::random_device{}());
  // Up to a few milliseconds past the first replacement: kills land before, inside and after the
  // next replacements, wherever the writer happens to be.
  std::uniform_int_distribution<int> delayMicros(0, 3000);
  int endedOld = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    (void)base::RemoveFile(started);  // absent before the first trial
    auto writer = testing_support::Start(
        {.argv = {testing_support::BinPath("write_loop"), target, box / "a", box / "b"},
         .timeoutMs = 60000,
         .withoutConsole = true});
    if (!testing_support::WaitFor([&] { return base::FileExists(started); }, 30s)) {
      writer->Kill();
      const auto out = writer->Wait();
      FAIL() << "the writer never got going; status " << out.status << ": " << out.err;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    writer->Kill();
    writer->Wait();
    const std::string now = Must(base::ReadFile(target), "reading " + f.name);
    ASSERT_TRUE(now == f.a || now == f.b)
        << "after kill " << trial << " the file holds " << now.size() << " bytes that are neither content";
    if (now == f.a) ++endedOld;
  }
  RecordProperty("kills_leaving_the_first_content", endedOld);

  const std::string folder = base::DirName(target);
  const std::string targetName = target.substr(folder.size() + 1);
  std::vector<std::string> leftovers;
  for (const std::string& name : Must(base::ListDir(folder, ""), "listing " + folder)) {
    if (name == targetName || name == targetName + ".started") continue;
    EXPECT_TRUE(base::IsTempFileName(name)) << name;
    ASSERT_TRUE(testing_support::SetFileAge(base::JoinPath(folder, name), 120s)) << name;
    leftovers.push_back(name);
  }
  RecordProperty("leftover_temporary_files", static_cast<int>(leftovers.size()));
  base::RemoveStaleTempFiles({dataDir, base::JoinPath(dataDir, "reports")});
  for (const std::string& name : leftovers)
    EXPECT_FALSE(base::FileExists(base::JoinPath(folder, name))) << name;
  EXPECT_TRUE(base::FileExists(target));
}

INSTANTIATE_TEST_SUITE_P(ClientFiles, KillTrial, testing::ValuesIn(clientFiles()),
                         [](const testing::TestParamInfo<FilePair>& info) {
                           std::string name;
                           for (char c : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Only the writer's own leftovers go, and only when no write could still be making them: a
// temporary file written within the last minute (on either side of now) may belong to another
// process that is writing right now.
TEST(RemoveStaleTempFiles, RemovesOnlyOldLeftoversOfTheAtomicWriter) {
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  const Case cases[] = {
      {"profile.json.tmp-0123abcd", 120s, true},
      {"settings.json.tmp-deadbeef", 61s, true},
      {"config.json.tmp-89abcdef", -120s, true},  // written "in the future": the clock went back
      {"reports/1740816309000000000-0a1b2c3d.json.tmp-00ff00ff", 3600s, true},
      {"config.json.tmp-00000000", 0s, false},
      {"profile.json.tmp-11111111", 30s, false},
      {"routes.txt.tmp-22222222", -30s, false},
      {"bypass.txt.tmp-0123ABCD", 120s, false},
      {"profile.json.tmp-0123abc", 120s, false},
      {"profile.json.tmp-0123abcde", 120s, false},
      {"profile.json.tmp0123abcd", 120s, false},
      {".tmp-0123abcd", 120s, false},
      {"profile.json", 120s, false},
      {"reports/1740816309000000000-0a1b2c3d.json", 3600s, false},
  };
  Sandbox box;
  for (const Case& c : cases) {
    box.Write("data/" + c.name, "x");
    ASSERT_TRUE(testing_support::SetFileAge(box / ("data/" + c.name), c.age)) << c.name;
  }
  base::RemoveStaleTempFiles({box / "data", box / "data/reports", box / "no such folder"});
  for (const Case& c : cases) {
    EXPECT_EQ(base::FileExists(box / ("data/" + c.name)), !c.removed) << c.name;
  }
}

// The core changes its working folder, so the paths it is given are made absolute first: however
// the relative path is written, the result still names the same file once the current folder is
// another one.
TEST(AbsolutePath, NamesTheSameFileFromAnyFolder) {
  Sandbox box;
  box.Write("data/profile.json", "p");
  box.Write("data/sub/core.log", "l");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(box / "data");
  struct Case {
    std::string path;
    std::string content;
  };
  const Case cases[] = {
      {"profile.json", "p"},        {"./profile.json", "p"},          {"sub/core.log", "l"},
      {"sub/../profile.json", "p"}, {box / "data/sub/core.log", "l"},
  };
  std::vector<std::string> absolute;
  for (const Case& c : cases) absolute.push_back(base::AbsolutePath(c.path));
  EXPECT_EQ(base::AbsolutePath(""), "");
  std::filesystem::current_path(before);  // elsewhere now: the relative paths would miss
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& abs = absolute[i];
    EXPECT_TRUE(abs.starts_with('/') || (abs.size() > 2 && abs[1] == ':' && abs[2] == '\\')) << abs;
    auto content = base::ReadFile(abs);
    ASSERT_TRUE(content) << cases[i].path << " -> " << abs;
    EXPECT_EQ(*content, cases[i].content) << cases[i].path;
  }
  // A path that is absolute already keeps its meaning and, outside Windows, its spelling.
  const std::string given = box / "data/sub/core.log";
  if (given.starts_with('/')) {
    EXPECT_EQ(base::AbsolutePath(given), given);
  }
}

}  // namespace
