// A client reduced to its containment and its traffic hold, for the tests of who ends a hold
// (Linux).
//
//   hold_host holds|never|ended
//
// It sets up containment first, as the client does, then takes a hold and keeps it ("holds"),
// takes none ("never"), or takes one and ends it again ("ended"). It prints "ready" once it has,
// and waits to be killed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/containment.h"
#include "platform/traffic_hold.h"

int main(int argc, char** argv) {
  platform::InitContainment();  // before any thread exists
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  std::unique_ptr<platform::TrafficHold> hold;
  if (mode == "holds" || mode == "ended") {
    auto held = platform::HoldTraffic("Halvarn");
    if (!held) {
      std::fprintf(stderr, "%s\n", held.error().Message().c_str());
      return 1;
    }
    hold = std::move(*held);
    if (mode == "ended") hold.reset();
  } else if (mode != "never") {
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
