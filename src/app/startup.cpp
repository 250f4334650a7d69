#include "app/startup.h"

#include <cstdio>
#include <cstdlib>

#include "app/msg.h"
#include "app/options.h"
#include "app/settings.h"
#include "base/files.h"
#include "configgen/profile.h"
#include "platform/env.h"

namespace app {

namespace {

std::string& dataDirStore() {
  static std::string* s = new std::string();
  return *s;
}
std::string& installDirStore() {
  static std::string* s = new std::string();
  return *s;
}

void printStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Reads the named file as the profile text; a value that names no readable file (a pasted link,
// for instance) is the profile text itself.
int importRoad(const std::string& value) {
  auto bytes = base::ReadFile(value);
  const std::string text = bytes ? *bytes : value;
  auto imported = configgen::ImportProfile(DataDir(), text);
  if (!imported) {
    msg(kTitle, "导入失败：" + imported.error().Message(), true);
    EndProcess(1);
  }
  msg(kTitle, "配置已导入。", false);
  return 0;
}

int trayRoad() {
  msg(kTitle, "托盘界面尚未提供，请使用 --import 导入配置。", true);
  return 1;
}

}  // namespace

const std::string& DataDir() { return dataDirStore(); }
const std::string& InstallDir() { return installDirStore(); }

std::string ChooseDataDir() {
  std::string base = platform::Getenv("LOCALAPPDATA").value_or("");
  if (base.empty()) base = platform::UserConfigDir();
  return base::JoinPath(base, kDataFolderName);
}

void EndProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

int Main(const std::vector<std::string>& argv) {
  CommandLine cl;
  std::string error;
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  switch (ParseCommandLine(args, cl, error)) {
    case ParseOutcome::Malformed:
      printStderr(error + "\n" + UsageText());
      return 2;
    case ParseOutcome::Help:
      printStderr(UsageText());
      return 0;
    case ParseOutcome::Ok:
      break;
  }
  if (auto sink = platform::Getenv("HALVARN_MSG_SINK")) SetMessageSink(*sink);

  const std::string exe = platform::ExecutablePath();
  installDirStore() = exe.empty() ? "." : base::DirName(exe);
  dataDirStore() = ChooseDataDir();
  (void)base::MakeDirs(DataDir());
  base::RemoveStaleTempFiles({DataDir(), base::JoinPath(DataDir(), "reports")});

  loadSettings(DataDir());

  if (!cl.Import.empty()) return importRoad(cl.Import);
  return trayRoad();
}

}  // namespace app
