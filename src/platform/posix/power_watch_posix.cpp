// Sleep and wake-up on Linux: logind's PrepareForSleep signal on the system bus, through sd-bus.
//
// libsystemd is loaded when a watch starts, not linked: loaded and used it costs about 1.7 MiB of
// resident memory (the library and the five it pulls in), which the import road, the tool and the
// guardian forked at start-up would otherwise carry too; and a machine without it still runs the
// client, only without resume detection.
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/task_group.h"
#include "platform/env.h"
#include "platform/power_watch.h"

namespace platform {

namespace {

constexpr const char* kLibrary = "libsystemd.so.0";
constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
// A system bus that accepts the connection but does not answer must not hold the caller long.
constexpr uint64_t kCallTimeoutUs = 5'000'000;

// The few functions of sd-bus the watch uses, looked up once; absent when the library is missing.
struct SdBus {
  decltype(&sd_bus_open_system) openSystem;
  decltype(&sd_bus_set_method_call_timeout) setMethodCallTimeout;
  decltype(&sd_bus_match_signal) matchSignal;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_get_fd) getFd;
  decltype(&sd_bus_get_events) getEvents;
  decltype(&sd_bus_get_timeout) getTimeout;
  decltype(&sd_bus_flush_close_unref) flushCloseUnref;
  decltype(&sd_bus_message_read) messageRead;
};

// The library stays loaded for the life of the process: sd-bus keeps thread-local state that an
// unload would leave dangling.
base::Result<const SdBus*> loadSdBus() {
  static std::mutex mu;
  static std::optional<base::Result<const SdBus*>> loaded;
  std::lock_guard lock(mu);
  if (loaded) return *loaded;
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    loaded = base::Fail(base::ErrorKind::NotSupported, std::string("resume detection needs ") + kLibrary +
                                                           ": " + (why != nullptr ? why : "not found"));
    return *loaded;
  }
  static SdBus f;
  bool ok = true;
  auto get = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    ok = ok && fn != nullptr;
  };
  get(f.openSystem, "sd_bus_open_system");
  get(f.setMethodCallTimeout, "sd_bus_set_method_call_timeout");
  get(f.matchSignal, "sd_bus_match_signal");
  get(f.process, "sd_bus_process");
  get(f.getFd, "sd_bus_get_fd");
  get(f.getEvents, "sd_bus_get_events");
  get(f.getTimeout, "sd_bus_get_timeout");
  get(f.flushCloseUnref, "sd_bus_flush_close_unref");
  get(f.messageRead, "sd_bus_message_read");
  if (ok)
    loaded = &f;
  else
    loaded = base::Fail(base::ErrorKind::NotSupported, std::string(kLibrary) + " lacks a function of sd-bus");
  return *loaded;
}

std::string errText(int negErr) { return std::strerror(-negErr); }

class LogindWatch final : public PowerWatch {
 public:
  // Everything the listener's task uses; the bus is touched by that task alone once it runs.
  struct Shared {
    const SdBus* sd = nullptr;
    sd_bus* bus = nullptr;
    int stop = -1;
    std::function<void(PowerEvent)> onEvent;
    ~Shared() {
      if (bus != nullptr) sd->flushCloseUnref(bus);
      if (stop >= 0) ::close(stop);
    }
  };

  explicit LogindWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Result<void> Start() {
    if (!tasks_.Go([s = shared_] { loop(*s); }))
      return base::Fail("resume detection: no thread for the listener");
    return {};
  }

  ~LogindWatch() override {
    const uint64_t one = 1;
    while (::write(shared_->stop, &one, sizeof one) < 0 && errno == EINTR) {
    }
    while (!tasks_.Wait(std::chrono::seconds(1))) {
    }
  }

  // PrepareForSleep(true) comes before the sleep, PrepareForSleep(false) after the wake-up.
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<Shared*>(userdata);
    int sleeping = 0;
    if (s->sd->messageRead(m, "b", &sleeping) < 0) return 0;
    try {
      s->onEvent(sleeping != 0 ? PowerEvent::Suspending : PowerEvent::Resumed);
    } catch (...) {
      // The handler's failure is its own; the listener goes on.
    }
    return 0;
  }

 private:
  // Runs the bus until the stop signal; a bus that goes away (the system bus restarted) ends the
  // watch, and resume detection with it.
  static void loop(Shared& s) {
    while (true) {
      int r;
      while ((r = s.sd->process(s.bus, nullptr)) > 0) {
      }
      if (r < 0) return;
      const int events = s.sd->getEvents(s.bus);
      uint64_t until = 0;
      int waitMs = -1;
      if (s.sd->getTimeout(s.bus, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
        waitMs = until <= nowUs
                     ? 0
                     : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, INT32_MAX));
      }
      pollfd p[2] = {{s.sd->getFd(s.bus), static_cast<short>(events < 0 ? POLLIN : events), 0},
                     {s.stop, POLLIN, 0}};
      if (::poll(p, 2, waitMs) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
    }
  }

  std::shared_ptr<Shared> shared_;
  base::TaskGroup tasks_;
};

}  // namespace

base::Result<std::unique_ptr<PowerWatch>> WatchPower(TrayKit&, std::function<void(PowerEvent)> onEvent) {
  // Without a bus there is nothing to load the library for: sd-bus would use this socket unless
  // DBUS_SYSTEM_BUS_ADDRESS names another bus.
  if (!Getenv("DBUS_SYSTEM_BUS_ADDRESS") && ::access(kSystemBusSocket, F_OK) != 0)
    return base::Fail(base::ErrorKind::NotSupported,
                      std::string("resume detection: no system bus: no ") + kSystemBusSocket);
  const SdBus* sd = TRY(loadSdBus());
  auto shared = std::make_shared<LogindWatch::Shared>();
  shared->sd = sd;
  shared->onEvent = std::move(onEvent);
  shared->stop = ::eventfd(0, EFD_CLOEXEC);
  if (shared->stop < 0) return base::Fail("resume detection: eventfd: " + std::string(std::strerror(errno)));
  // DBUS_SYSTEM_BUS_ADDRESS, when set, names the bus; else the system's own socket.
  if (const int r = sd->openSystem(&shared->bus); r < 0) {
    shared->bus = nullptr;
    return base::Fail(base::ErrorKind::NotSupported, "resume detection: no system bus: " + errText(r));
  }
  sd->setMethodCallTimeout(shared->bus, kCallTimeoutUs);
  // Matched on logind's name: the bus checks that the sender owns it, so no other program on the
  // bus can fake a wake-up.
  if (const int r = sd->matchSignal(shared->bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "PrepareForSleep",
                                    LogindWatch::onSignal, shared.get());
      r < 0) {
    return base::Fail(base::ErrorKind::NotSupported,
                      "resume detection: the system bus refused the match: " + errText(r));
  }
  auto watch = std::make_unique<LogindWatch>(shared);
  if (auto started = watch->Start(); !started) return std::unexpected(started.error());
  return watch;
}

}  // namespace platform
