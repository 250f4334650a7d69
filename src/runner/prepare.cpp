#include <map>

#include "base/files.h"
#include "base/rand.h"
#include "configgen/generate.h"
#include "net/tcp.h"
#include "runner/runner.h"

namespace runner {

namespace {

// The core changes its working folder before it reads its configuration, so every path it is
// given must stand on its own.
std::string absolute(const std::string& path) { return base::AbsolutePath(path); }

// The configuration files held for the core (see Generate), by path. Never destroyed: a task that
// releases a hold may end after the statics.
struct Holds {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<base::HeldFile>> byPath;
};
Holds& holds() {
  static Holds* all = new Holds;
  return *all;
}

}  // namespace

std::string Runner::ConfigPath() const { return base::JoinPath(base::ProtectedDir(DataDir), "config.json"); }
std::string Runner::LogPath() const { return base::JoinPath(DataDir, "core.log"); }
std::string Runner::ProfilePath() const { return base::JoinPath(DataDir, "profile.json"); }

base::Result<configgen::Profile> Runner::Generate() {
  configgen::Profile profile = TRY(LoadProfile());
  const int port = TRY(net::FreePort());
  const int clash = TRY(net::FreePort());
  const std::string user = "r" + base::RandHex(6);
  const std::string pass = base::RandHex(16);
  {
    std::lock_guard lock(mu);
    params.port = port;
    params.user = user;
    params.pass = pass;
  }
  const std::string secret = base::RandHex(16);
  {
    std::lock_guard lock(mu);
    params.clash = clash;
    params.secret = secret;
  }

  configgen::Options o;
  o.RuleSetDir = absolute(base::JoinPath(InstallDir, "rulesets"));
  // The core writes its cache itself, following a link it finds there: a root core must not
  // write it where another user could plant one.
  o.CachePath = absolute(base::JoinPath(base::ProtectedDir(DataDir), "cache.db"));
  o.ReportPort = port;
  o.ReportUser = user;
  o.ReportPass = pass;
  o.Mode = Mode();
  o.BypassProcess = BypassProcess();
  o.ClashPort = clash;
  o.ClashSecret = secret;
  o.NoTUN = NoTUN;
  o.MixedPort = MixedPort;
  const std::string config = TRY(configgen::Generate(profile, o));
  // The core reads the file after this returns. Until the start that called this has ended (a
  // start holds startMu throughout; by its end the core has read the file and answered, or is
  // gone), no ordinary program can change the file or put another in its place. A hold left from
  // an earlier start is let go first, or it would keep this write out.
  const std::string path = ConfigPath();
  {
    std::lock_guard lock(holds().mu);
    holds().byPath.erase(path);
  }
  auto held = base::WriteProtectedFile(path, config);
  if (!held) return std::unexpected(held.error());
  std::shared_ptr<base::HeldFile> mine = std::move(*held);
  {
    std::lock_guard lock(holds().mu);
    holds().byPath[path] = mine;
  }
  auto letGo = [path, weak = std::weak_ptr<base::HeldFile>(mine)] {
    std::lock_guard lock(holds().mu);
    auto it = holds().byPath.find(path);
    if (it != holds().byPath.end() && it->second == weak.lock()) holds().byPath.erase(it);
  };
  mine.reset();
  if (!tasks.Go([self = shared_from_this(), letGo] {
        { std::lock_guard serial(self->startMu); }
        letGo();
      })) {
    letGo();
  }
  return profile;
}

}  // namespace runner
