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

}  // namespace

std::string Runner::ConfigPath() const { return base::JoinPath(DataDir, "config.json"); }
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
  o.CachePath = absolute(base::JoinPath(DataDir, "cache.db"));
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
  if (auto written = base::WriteFileAtomic(ConfigPath(), config); !written) {
    return std::unexpected(written.error());
  }
  return profile;
}

}  // namespace runner
