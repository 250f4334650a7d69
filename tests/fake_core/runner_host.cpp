// A small program that runs one Runner the way the client does (containment set up first), for
// tests that must kill the whole client or run it inside a network namespace.
//
//   runner_host --install DIR --data DIR --core PATH [--no-tun PORT] [--check-urls A,B,C,D]
//               [--stop-on DETAIL]
//
// It prints every state change as "state <n> <detail>" on a line of its own and starts the core at
// once. With --stop-on it stops the runner when a change with that detail arrives, and exits 0
// after "disconnected"; otherwise it runs until it is killed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/console.h"
#include "platform/containment.h"
#include "runner/runner.h"

namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitContainment();  // before any thread exists
  platform::SetBinaryStdio();
  const std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  runner::RunConfig cfg;
  std::string stopOn;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string& k = args[i];
    const std::string& v = args[i + 1];
    if (k == "--install") cfg.InstallDir = v;
    if (k == "--data") cfg.DataDir = v;
    if (k == "--core") cfg.CoreBin = v;
    if (k == "--no-tun") {
      cfg.NoTUN = true;
      cfg.MixedPort = std::stoi(v);
    }
    if (k == "--check-urls") {
      const auto urls = base::Split(v, ',');
      if (urls.size() == 4) {
        cfg.CoreCheckURL = urls[0];
        cfg.ForeignCheckURL = urls[1];
        cfg.DomesticCheckURL = urls[2];
        cfg.DomesticCheckURL2 = urls[3];
        cfg.PortalCheckURL.clear();  // the build's would leave the machine
      }
    }
    if (k == "--stop-on") stopOn = v;
  }
  cfg.checkDeadline = std::chrono::seconds(2);
  cfg.checkPause = std::chrono::milliseconds(200);
  cfg.probeTimeout = std::chrono::seconds(2);
  auto r = runner::Runner::Create(std::move(cfg));

  // The state callback may not wait for a Stop, so it only tells this thread, which stops the
  // runner itself. Without --stop-on nothing is told: the program runs until it is killed.
  std::mutex mu;
  std::condition_variable told;
  bool stopAsked = false, disconnected = false;
  r->Listen([&](const runner::Snapshot& snap) {
    const runner::State s = snap.status.state;
    const std::string detail = runner::Describe(snap.status);
    say("state " + std::to_string(static_cast<int>(s)) + " " + detail);
    if (stopOn.empty()) return;
    {
      std::lock_guard lock(mu);
      stopAsked = stopAsked || detail == stopOn;
      disconnected = disconnected || detail == "disconnected";
    }
    told.notify_all();
  });
  std::thread start([r] {
    auto started = r->Start();
    say(started ? "start ok" : "start failed: " + started.error().Message());
  });
  std::unique_lock lock(mu);
  told.wait(lock, [&] { return stopAsked || disconnected; });
  const bool stop = stopAsked;
  lock.unlock();
  if (stop) r->Stop();  // ends the start too, if it is still on its way
  start.join();
  lock.lock();
  told.wait(lock, [&] { return disconnected; });
  lock.unlock();
  say("exit");
  std::fflush(nullptr);
  std::_Exit(0);
}
