// A stand-in for the core that the runner drives exactly as it drives the real one, for the faults
// a real core cannot show on cue: `run -c CONFIG -D DIR --disable-color`.
//
// It reads the generated configuration and serves the report inbound as an HTTP proxy with the
// configuration's credentials (and, in proxy-only configurations, the local proxy without
// credentials), and the API's GET /connections from a reply file behind the bearer secret.
// What it does is cued by DIR/fake-core.json: {"runs": [CUE, ...]}, one cue per launch in
// order (the last one repeats). A cue's members, all optional:
//   "lines": [...]          lines printed at start, after listening
//   "listen": false         never open the endpoints (a core that hangs before it is ready)
//   "listen_after_ms": N    open them only after N ms (a core that is slow to come up)
//   "exit_after_ms": N      then exit with "exit_code" (default 0)
//   "crash_after_ms": N     then crash with an invalid memory access
//   "ignore_term": true     ignore SIGTERM (POSIX)
//   "flood_bytes": N        print N bytes without a line break, then keep running
//   "after": [...]          lines printed after the flood, the first on a new line
//   "grandchild": true      start a child of its own that sleeps forever and shares the output
//   "api_reply": "file"     the reply file, relative to DIR (default "api-reply.json")
//   "api_secret": "text"    demand this secret on the API instead of the configuration's, as a
//                           program that holds the port before the core would
//   "tamper": true          before it reads the configuration, try what another program of the
//                           user's could: open it for writing, and put a file in its place (one
//                           with the same bytes); DIR/fake-core.tamper gets a line for each,
//                           "write: done" or "write: refused", "replace: done" or "replace: refused"
//   "tamper_cache": true    use the configuration's cache file as the core does (open or make it
//                           to read and write, write "cache", grow it, cut it back to those bytes),
//                           then try what another program could: remove it, rename it, put a
//                           file in its place; DIR/fake-core.cache-tamper gets "use: ", "remove: ",
//                           "rename: " and "replace: " lines, each "done" or "refused"
// It writes DIR/fake-core.pid (one pid per launch, appended), DIR/fake-core.args (the last
// command line, one argument per line), DIR/fake-core.count (how many launches took a cue since
// the cue file's count was last removed) and DIR/grandchild.pid.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/console.h"
#include "support/fake_core_os.h"
#include "support/loopback_http_server.h"
#include "support/loopback_proxy.h"

namespace {

using json = nlohmann::json;
using testing_support::HttpReply;
using testing_support::HttpRequestRecord;

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void fatal(const std::string& text) {
  out("FATAL[0000] " + text + "\n");
  std::_Exit(1);
}

void appendFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

const json* findTag(const json& list, const std::string& tag) {
  if (!list.is_array()) return nullptr;
  for (const json& e : list) {
    if (e.is_object() && e.value("tag", "") == tag) return &e;
  }
  return nullptr;
}

int run(const std::vector<std::string>& args) {
  std::string config, dir;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-c") config = args[i + 1];
    if (args[i] == "-D") dir = args[i + 1];
  }
  if (config.empty() || dir.empty()) fatal("usage: run -c CONFIG -D DIR");
  {
    std::string argsText;
    for (const std::string& a : args) argsText += a + "\n";
    // Here and below, a record the stand-in cannot write fails the test that reads it.
    (void)base::WriteFileAtomic(base::JoinPath(dir, "fake-core.args"), argsText);
  }
  appendFile(base::JoinPath(dir, "fake-core.pid"), std::to_string(fake_core_os::Pid()) + "\n");

  // The cue of this launch.
  json cue = json::object();
  if (auto bytes = base::ReadFile(base::JoinPath(dir, "fake-core.json"))) {
    const json all = json::parse(*bytes, nullptr, false);
    const std::string countPath = base::JoinPath(dir, "fake-core.count");
    int count = 0;
    if (auto c = base::ReadFile(countPath)) count = std::atoi(c->c_str());
    (void)base::WriteFileAtomic(countPath, std::to_string(count + 1));
    if (all.is_object() && all.contains("runs") && all["runs"].is_array() && !all["runs"].empty()) {
      const json& runs = all["runs"];
      cue = runs[std::min<size_t>(static_cast<size_t>(count), runs.size() - 1)];
    }
  }
  if (cue.value("ignore_term", false)) fake_core_os::IgnoreTerminate();
  if (cue.value("tamper", false)) {
    std::string record;
    std::FILE* f = std::fopen(config.c_str(), "r+b");
    record += std::string("write: ") + (f != nullptr ? "done" : "refused") + "\n";
    if (f != nullptr) std::fclose(f);
    auto same = base::ReadFile(config);
    const bool replaced = same && base::WriteFileAtomic(config, *same);
    record += std::string("replace: ") + (replaced ? "done" : "refused") + "\n";
    (void)base::WriteFileAtomic(base::JoinPath(dir, "fake-core.tamper"), record);
  }

  auto bytes = base::ReadFile(config);
  if (!bytes) fatal("read config: " + bytes.error().Message());
  const json cfg = json::parse(*bytes, nullptr, false);
  if (!cfg.is_object()) fatal("decode config");

  if (cue.value("tamper_cache", false)) {
    const std::string cache =
        cfg.value("experimental", json::object()).value("cache_file", json::object()).value("path", "");
    auto said = [](bool done) { return std::string(done ? "done" : "refused") + "\n"; };
    std::FILE* f = std::fopen(cache.c_str(), "r+b");
    if (f == nullptr) f = std::fopen(cache.c_str(), "w+b");
    bool used = f != nullptr && std::fwrite("cache", 1, 5, f) == 5;
    if (f != nullptr) used = std::fclose(f) == 0 && used;
    std::error_code grown, cut;
    std::filesystem::resize_file(cache, 1 << 16, grown);
    std::filesystem::resize_file(cache, 5, cut);
    std::string record = "use: " + said(used && !grown && !cut);
    record += "remove: " + said(std::remove(cache.c_str()) == 0);
    record += "rename: " + said(std::rename(cache.c_str(), (cache + ".moved").c_str()) == 0);
    record += "replace: " + said(base::WriteFileAtomic(cache, "planted").has_value());
    (void)base::WriteFileAtomic(base::JoinPath(dir, "fake-core.cache-tamper"), record);
  }

  std::unique_ptr<testing_support::LoopbackProxy> report, local;
  std::unique_ptr<testing_support::LoopbackHttpServer> api;
  if (cue.value("listen", true)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(cue.value("listen_after_ms", 0)));
    if (const json* in = findTag(cfg["inbounds"], "report-in")) {
      const json& user = (*in)["users"][0];
      report = std::make_unique<testing_support::LoopbackProxy>(
          user.value("username", ""), user.value("password", ""), in->value("listen_port", 0));
      if (!report->Listening()) fatal("report-in: cannot listen");
    }
    if (const json* in = findTag(cfg["inbounds"], "tun-in"); in != nullptr && in->value("type", "") == "mixed") {
      local = std::make_unique<testing_support::LoopbackProxy>("", "", in->value("listen_port", 0));
      if (!local->Listening()) fatal("tun-in: cannot listen");
    }
    const json& exp = cfg.value("experimental", json::object());
    if (exp.contains("clash_api")) {
      const std::string controller = exp["clash_api"].value("external_controller", "");
      const int port = std::atoi(controller.substr(controller.rfind(':') + 1).c_str());
      const std::string bearer = "Bearer " + cue.value("api_secret", exp["clash_api"].value("secret", ""));
      const std::string replyPath = base::JoinPath(dir, cue.value("api_reply", "api-reply.json"));
      api = std::make_unique<testing_support::LoopbackHttpServer>(port);
      if (!api->Listening()) fatal("clash-api: cannot listen");
      api->SetHandler([bearer, replyPath](const HttpRequestRecord& req) {
        if (req.Header("Authorization") != bearer) return HttpReply::Status(401, "{\"message\":\"Unauthorized\"}");
        auto reply = base::ReadFile(replyPath);
        return HttpReply::Status(200, reply ? *reply : "{\"connections\":[]}");
      });
    }
  }

  for (const auto& line : cue.value("lines", json::array())) out(line.get<std::string>() + "\n");
  if (const size_t flood = cue.value("flood_bytes", size_t{0}); flood > 0) {
    const std::string chunk(65536, 'x');
    for (size_t done = 0; done < flood; done += chunk.size()) {
      out(chunk.substr(0, std::min(chunk.size(), flood - done)));
    }
  }
  if (cue.contains("after")) {
    out("\n");
    for (const auto& line : cue["after"]) out(line.get<std::string>() + "\n");
  }
  if (cue.value("grandchild", false)) {
    const int child = fake_core_os::StartSleeper(args[0]);
    (void)base::WriteFileAtomic(base::JoinPath(dir, "grandchild.pid"), std::to_string(child));
  }

  const int exitAfter = cue.value("exit_after_ms", -1);
  const int crashAfter = cue.value("crash_after_ms", -1);
  if (exitAfter >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(exitAfter));
    std::fflush(nullptr);
    std::_Exit(cue.value("exit_code", 0));
  }
  if (crashAfter >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(crashAfter));
    fake_core_os::Crash();
  }
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

// In sanitizer builds the crash cue must end the process the way it ends an ordinary build.
extern "C" const char* __asan_default_options() { return "handle_segv=0"; }

int main(int argc, char** argv) {
  platform::SetBinaryStdio();  // the output's bytes are the test's cue, line ends included
  const std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  if (args.size() >= 2 && args[1] == "sleep") {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (args.size() >= 2 && args[1] == "version") {
    out("fake core\n");
    return 0;
  }
  if (args.size() < 2 || args[1] != "run") fatal("unknown command");
  return run(args);
}
