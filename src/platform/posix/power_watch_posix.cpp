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
#include <string>
#include <type_traits>

#include "base/task_group.h"
#include "platform/env.h"
#include "platform/power_watch.h"

namespace platform {

namespace {

constexpr const char* kLibrary = "libsystemd.so.0";
constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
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
  decltype(&sd_bus_add_match) addMatch;
  decltype(&sd_bus_call_method) callMethod;
  decltype(&sd_bus_message_get_sender) messageSender;
  decltype(&sd_bus_message_get_destination) messageDestination;
  decltype(&sd_bus_message_unref) messageUnref;
  decltype(&sd_bus_error_free) errorFree;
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
  get(f.addMatch, "sd_bus_add_match");
  get(f.callMethod, "sd_bus_call_method");
  get(f.messageSender, "sd_bus_message_get_sender");
  get(f.messageDestination, "sd_bus_message_get_destination");
  get(f.messageUnref, "sd_bus_message_unref");
  get(f.errorFree, "sd_bus_error_free");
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
    // The unique name that owns logind's name now, empty while nobody does. Set before the
    // listener's task runs, then only on that task.
    std::string logind;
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
  // sd-bus cannot check a sender given by a well-known name itself and passes such signals on,
  // and a signal addressed to this connection reaches it whatever the bus's matches say: only a
  // broadcast whose sender (which the bus sets, and nobody can forge) is logind's owner counts.
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<Shared*>(userdata);
    const char* sender = s->sd->messageSender(m);
    if (s->sd->messageDestination(m) != nullptr || sender == nullptr || s->logind.empty() || s->logind != sender) {
      return 0;
    }
    int sleeping = 0;
    if (s->sd->messageRead(m, "b", &sleeping) < 0) return 0;
    try {
      s->onEvent(sleeping != 0 ? PowerEvent::Suspending : PowerEvent::Resumed);
    } catch (...) {
      // The handler's failure is its own; the listener goes on.
    }
    return 0;
  }

  // The bus's own word on who owns logind's name; the same rules keep anyone else from telling.
  static int onOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<Shared*>(userdata);
    const char* sender = s->sd->messageSender(m);
    if (s->sd->messageDestination(m) != nullptr || sender == nullptr || std::strcmp(sender, kBusDriver) != 0) {
      return 0;
    }
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (s->sd->messageRead(m, "sss", &name, &before, &after) < 0 || name == nullptr) return 0;
    if (std::strcmp(name, kLogind) == 0) s->logind = after != nullptr ? after : "";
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
  // Who owns logind's name: followed from before it is asked, so that no change in between is
  // missed.
  if (const int r = sd->addMatch(shared->bus, nullptr,
                                 "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                 "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                 "arg0='org.freedesktop.login1'",
                                 LogindWatch::onOwner, shared.get());
      r < 0) {
    return base::Fail(base::ErrorKind::NotSupported,
                      "resume detection: the system bus refused the match: " + errText(r));
  }
  {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    // No owner yet (logind starts late) is an error of the call; NameOwnerChanged then tells.
    if (sd->callMethod(shared->bus, kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner", &error,
                       &reply, "s", kLogind) >= 0 &&
        sd->messageRead(reply, "s", &owner) >= 0 && owner != nullptr) {
      shared->logind = owner;
    }
    sd->messageUnref(reply);
    sd->errorFree(&error);
  }
  // Matched on logind's name, so that the bus passes on its broadcasts; onSignal then checks that
  // each is one.
  if (const int r = sd->matchSignal(shared->bus, nullptr, kLogind, "/org/freedesktop/login1",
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
