#include "core/core_harness.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"

namespace core_test {

std::string CorePath() { return HALVARN_TEST_SINGBOX; }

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

bool WaitForAccept(int port, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (TryConnect(port, std::chrono::milliseconds(200))) return true;
    // A refused connect returns at once; pace the retries instead of spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

size_t appendBody(char* data, size_t size, size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpReply HttpGet(int port, const std::string& path, const std::string& bearer) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = nullptr;
  if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

std::unique_ptr<CoreProcess> CoreProcess::Start(const CoreInstall& install) {
  const std::string config = std::filesystem::absolute(install.configPath).string();
  const std::string dataDir = std::filesystem::absolute(install.dataDir).string();
  auto child = testing_support::Start(
      {.argv = {CorePath(), "run", "-c", config, "-D", dataDir, "--disable-color"}, .timeoutMs = 60000});
  if (!child) return nullptr;
  return std::unique_ptr<CoreProcess>(new CoreProcess(std::move(child)));
}

CoreProcess::~CoreProcess() { Stop(); }

testing_support::RunResult CoreProcess::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  child_->Terminate();
  return child_->Wait();
}

}  // namespace core_test
