// A harness around the real core binary: install layout, check, run, readiness and the local API.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/sandbox.h"

namespace core_test {

// True where the build's core is present: the Linux binary, or for the Windows build the Windows
// one, which runs under Wine in a prefix prepared by scripts/wine-prefix.
bool CoreAvailable();
std::string CorePath();

// A temporary install folder (holding rulesets/ with the six initial rule-set files) and a data
// folder, laid out inside a sandbox the way the client lays them out.
struct CoreInstall {
  std::string installDir;
  std::string ruleSetDir;
  std::string dataDir;
  std::string configPath;  // dataDir/config.json
  std::string cachePath;   // dataDir/cache.db
};
CoreInstall MakeInstall(const testing_support::Sandbox& sandbox);

// `core check -c PATH`: status 0 and no output when the core accepts the configuration.
testing_support::RunResult Check(const std::string& configPath);

// A loopback port that was free a moment ago (bound to 127.0.0.1:0 and released).
int FreeLoopbackPort();
// One TCP connect to 127.0.0.1:port, given up after the timeout.
bool TryConnect(int port, std::chrono::milliseconds timeout);
// Tries TCP connects to 127.0.0.1:port until one is accepted or the deadline passes.
bool WaitForAccept(int port, std::chrono::milliseconds deadline);

struct HttpReply {
  int status = 0;  // 0 when no reply arrived
  std::string body;
  std::string error;  // transport error text, when there was one
};
// GET http://127.0.0.1:port/path, with "Authorization: Bearer <bearer>" when bearer is non-empty.
HttpReply HttpGet(int port, const std::string& path, const std::string& bearer);

// One running core, started the way the client starts it:
// `run -c CONFIG -D DATA_DIR --disable-color`. Ended (and waited for) at the latest on destruction.
// A running core reaches out at once (rule-set updates through the proxy outbound, name lookups
// of a proxy given by host name), so a configuration run here must name a loopback address as
// its server.
class CoreProcess {
 public:
  static std::unique_ptr<CoreProcess> Start(const CoreInstall& install);
  ~CoreProcess();

  int Pid() const { return child_->Pid(); }
  // Interrupts the core as Ctrl-C would and waits for it; returns its exit status and output.
  testing_support::RunResult Stop();

 private:
  explicit CoreProcess(std::unique_ptr<testing_support::Child> child) : child_(std::move(child)) {}
  std::unique_ptr<testing_support::Child> child_;
  bool stopped_ = false;
};

}  // namespace core_test
