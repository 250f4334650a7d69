#include "base/files.h"
#include "base/rand.h"
#include "configgen/generate.h"
#include "net/tcp.h"
#include "platform/process.h"
#include "runner/supervisor.h"

namespace runner {

namespace {

// The core changes its working folder before it reads its configuration, so every path it is
// given must stand on its own.
std::string absolute(const std::string& path) { return base::AbsolutePath(path); }

}  // namespace

base::Result<configgen::Profile> Supervisor::generate(bool holdPorts) {
  configgen::Profile profile = TRY(configgen::LoadProfile(cfg.DataDir));
  // Two ports for the core besides the proxy port it is given: it ends at start on one port twice.
  // They stay bound until the launch: a program that watches for a start cannot take them while
  // the configuration is written.
  std::vector<net::HeldPort> ports = TRY(net::HoldFreePorts(2, {cfg.MixedPort}));
  const int port = ports[0].Port();
  const int clash = ports[1].Port();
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

  // A proxy-only core needs no privilege: a root client started for a user (sudo, pkexec) runs it
  // as that user, with its configuration and cache in a folder of theirs alone. (A proxy port
  // below 1024 needs root to bind, and the TUN always does.)
  const std::optional<std::string> userFolder =
      cfg.NoTUN && cfg.MixedPort >= 1024 ? platform::CoreUserFolder() : std::nullopt;
  const std::string coreDir = userFolder ? *userFolder : base::ProtectedDir(cfg.DataDir);

  configgen::Options o;
  o.RuleSetDir = absolute(base::JoinPath(cfg.InstallDir, "rulesets"));
  // The core writes its cache itself, following a link it finds there: a root core must not
  // write it where another user could plant one.
  o.CachePath = absolute(base::JoinPath(coreDir, "cache.db"));
  o.ReportPort = port;
  o.ReportUser = user;
  o.ReportPass = pass;
  o.Mode = Mode();
  o.BypassProcess = BypassProcess();
  o.ClashPort = clash;
  o.ClashSecret = secret;
  o.NoTUN = cfg.NoTUN;
  o.MixedPort = cfg.MixedPort;
  const std::string config = TRY(configgen::Generate(profile, o));
  // The core reads the file after this returns: until the start that called this has ended (by
  // then the core has read the file and answered, or is gone), no ordinary program may change it
  // or put another in its place. An earlier start's hold is let go first, or it would keep this
  // write out.
  {
    std::lock_guard lock(mu);
    configHold.reset();
  }
  // A core of the user's reads a file of the user's, which they may change as they may change
  // the core itself: nothing to hold there.
  std::unique_ptr<base::HeldFile> holding;
  if (userFolder) {
    TRY(platform::WriteCoreUserFile("config.json", config));
  } else {
    auto held = base::WriteProtectedFile(cfg.ConfigPath(), config);
    if (!held) return std::unexpected(held.error());
    holding = std::move(*held);
  }
  {
    std::lock_guard lock(mu);
    configHold = std::move(holding);
    coreFolder = coreDir;
    coreAsUser = userFolder.has_value();
    if (holdPorts) portHold = std::move(ports);
  }
  // The core makes and writes its cache itself, following whatever stands at that name: the file
  // is held from the first start until the supervisor is gone, so for every core it runs.
  if (!cacheHold && !userFolder) {
    auto cache = base::HoldCoreFile(o.CachePath);
    if (!cache) return std::unexpected(cache.error());
    cacheHold = std::move(*cache);
  }
  return profile;
}

}  // namespace runner
