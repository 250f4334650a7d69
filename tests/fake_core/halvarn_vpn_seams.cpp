// The client with the seams its whole-program tests need, built only for tests; the shipped
// program reads none of this. HALVARN_MSG_SINK names a file that receives every message box as a
// JSON line instead of showing it. HALVARN_TEST_FAULT makes the start-up thread fail once the
// runner exists: "exception" or "fault" (an invalid memory access), and with the prefix
// "connected-" only after the core has been started and answers. The health loop's pauses are
// the test-only build value HALVARN_TEST_HEALTH_INTERVAL_MS, so outages show within seconds;
// HALVARN_TEST_REAL_INTERVALS=1 keeps the shipped ones, for tests of what cuts them short.
// HALVARN_TEST_STDIO_TRAY=1 puts the tray on standard input and output, on every platform.
// HALVARN_TEST_LOCALAPPDATA replaces LOCALAPPDATA (Wine sets that one from its own profile when a
// program is started from Linux).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "app/msg.h"
#include "app/startup.h"
#include "net/tcp.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/containment.h"
#include "platform/env.h"
#include "stdio_tray.h"
#include "support/scoped_env.h"

namespace {

void fail(const std::string& how) {
  if (how == "exception") throw std::runtime_error("test fault on the start-up thread");
  if (how == "fault") {
    // An address no program may touch; not a null pointer, which the undefined-behaviour checker
    // of sanitizer builds would catch before the hardware does.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitContainment();
  platform::SetBinaryStdio();  // status lines end with a line feed alone on every platform
  app::Hooks hooks;
  if (auto sink = platform::Getenv("HALVARN_MSG_SINK"); sink && !sink->empty()) {
    app::SetMessageHook([path = *sink](const std::string& title, const std::string& text, bool error) {
      nlohmann::ordered_json line = {{"title", title}, {"text", text}, {"error", error}};
      const std::string bytes =
          line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
      if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
      }
    });
  }
  if (auto dir = platform::Getenv("HALVARN_TEST_LOCALAPPDATA")) testing_support::SetEnv("LOCALAPPDATA", *dir);
  // Tests run side by side, each client with a data folder of its own: each gets its own claim.
  hooks.instanceScope = platform::Getenv("LOCALAPPDATA").value_or("");
  if (platform::Getenv("HALVARN_TEST_STDIO_TRAY").value_or("") == "1") {
    hooks.newTrayKit = [] { return std::make_unique<test_tray::StdioKit>(); };
  }
#ifndef _WIN32
  // The tests' stand-in browser: whatever `xdg-open` the test's PATH offers. The shipped client
  // runs only the system's own.
  hooks.openPage = [](const std::string& url) { (void)platform::LaunchDetached("xdg-open", {url}); };
#endif
  const std::string how = platform::Getenv("HALVARN_TEST_FAULT").value_or("");
  // The start that a "connected-" fault comes in the middle of. A fault ends the process under it,
  // as a crash ends every task; on any other way out it holds the runner until it has returned
  // (the crash handler's Stop ends it), and is joined.
  std::thread starter;
  hooks.configure = [](runner::RunConfig& cfg) {
    if (platform::Getenv("HALVARN_TEST_REAL_INTERVALS").value_or("") != "1") {
      cfg.healthIntervalConnected = cfg.healthIntervalOther =
          std::chrono::milliseconds(HALVARN_TEST_HEALTH_INTERVAL_MS);
    }
  };
  hooks.afterStartup = [how, &starter](const std::shared_ptr<runner::Runner>& runner) {
    runner::Runner& r = *runner;
    if (!how.empty()) {
      std::string what = how;
      if (what.starts_with("connected-")) {
        what = what.substr(10);
        // The state the test waits for tells how it went.
        starter = std::thread([runner] { (void)runner->Start(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
          const int port = r.supervisor().Params().port;
          if (port != 0 && r.State() != runner::State::Disconnected &&
              net::ConnectWithTimeout("127.0.0.1", port, std::chrono::milliseconds(200))) {
            std::fprintf(stderr, "seams: the core answers\n");
            std::fflush(stderr);
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      fail(what);
    }
  };
  const int status = app::Main(platform::CommandLineArgs(argc, argv), hooks);
  if (starter.joinable()) starter.join();
  app::EndProcess(status);
}
