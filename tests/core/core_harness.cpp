/*
 * Lays out a temporary install, runs the core binary on it and talks to it over loopback.
 * MakeInstall comes first, since Check and Start work on the paths it returns; the caller then
 * writes the configuration, starts the core, waits for a port and may query it over HTTP. A
 * started core belongs to its CoreProcess, which ends it on Stop or destruction.
 */
#include "core/core_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "net/http_client.h"
#include "net/tcp.h"

namespace core_test {

std::string CorePath() { return HALVARN_TEST_SINGBOX; }

// Uses EXPECT because ASSERT needs a void function: a failed step is recorded and the layout is
// still returned. The config and cache files are only named here, not created.
CoreInstall MakeInstall(const testing_support::Sandbox& sandbox) {
  CoreInstall in;
  in.installDir = sandbox / "install";
  in.ruleSetDir = base::JoinPath(in.installDir, "rulesets");
  in.dataDir = sandbox / "data";
  in.configPath = base::JoinPath(in.dataDir, "config.json");
  in.cachePath = base::JoinPath(in.dataDir, "cache.db");
  EXPECT_TRUE(base::MakeDirs(in.ruleSetDir));
  EXPECT_TRUE(base::MakeDirs(in.dataDir));
  auto names = base::ListDir(HALVARN_TEST_RULESETS_DIR, ".srs");
  EXPECT_TRUE(names && names->size() == 6) << "the six initial rule-set files";
  for (const std::string& name : names ? *names : std::vector<std::string>{}) {
    auto bytes = base::ReadFile(base::JoinPath(HALVARN_TEST_RULESETS_DIR, name));
    EXPECT_TRUE(bytes);
    if (bytes) {
      EXPECT_TRUE(base::WriteFileAtomic(base::JoinPath(in.ruleSetDir, name), *bytes));
    }
  }
  return in;
}

testing_support::RunResult Check(const std::string& configPath) {
  return testing_support::Run(
      {.argv = {CorePath(), "check", "-c", configPath, "--disable-color"}, .timeoutMs = 30000});
}

bool CoreAvailable() { return base::FileExists(CorePath()); }

int FreeLoopbackPort() { return net::FreePort().value_or(0); }

bool TryConnect(int port, std::chrono::milliseconds timeout) {
  return net::ConnectWithTimeout("127.0.0.1", port, timeout).has_value();
}

bool WaitForAccept(int port, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // A deadline of zero makes no attempt at all, and the last attempt can run past the deadline by
  // its own 200 ms.
  while (std::chrono::steady_clock::now() < until) {
    if (TryConnect(port, std::chrono::milliseconds(200))) return true;
    // A refused connect returns at once; pace the retries instead of spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

HttpReply HttpGet(int port, const std::string& path, const std::string& bearer) {
  HttpReply reply;
  net::HttpClient client({.proxy = std::nullopt, .keepAlive = false, .timeout = std::chrono::seconds(10)});
  net::HttpHeaders headers;
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  auto resp = client.Get("http://127.0.0.1:" + std::to_string(port) + path, std::move(headers), true);
  if (!resp) {
    reply.error = resp.error().Message();
    return reply;
  }
  reply.status = resp->status;
  reply.body = std::move(resp->body);
  return reply;
}

std::unique_ptr<CoreProcess> CoreProcess::Start(const CoreInstall& install) {
  // The -D option changes the core's working directory, so a relative config path would be looked
  // up in the wrong place.
  const std::string config = std::filesystem::absolute(install.configPath).string();
  const std::string dataDir = std::filesystem::absolute(install.dataDir).string();
  auto child = testing_support::Start(
      {.argv = {CorePath(), "run", "-c", config, "-D", dataDir, "--disable-color"}, .timeoutMs = 60000});
  if (!child) return nullptr;
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<CoreProcess>(new CoreProcess(std::move(child)));
}

CoreProcess::~CoreProcess() { Stop(); }

testing_support::RunResult CoreProcess::Stop() {
  if (stopped_) return {};
  // Set first, so that the destructor's call does nothing after an explicit Stop. Only the first
  // call returns the real status and output; later ones get an empty result.
  stopped_ = true;
  child_->Interrupt();
  return child_->Wait();
}

}  // namespace core_test
