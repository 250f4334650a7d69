// A stand-in for logind on a test's own system bus: it owns org.freedesktop.login1 and sends
// PrepareForSleep when told, as logind does around a sleep.
//
//   fake_logind [--unowned] [COMMAND]...
//
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names. Commands come from the arguments first, then
// one per line on standard input until it ends: "sleep" sends PrepareForSleep(true), "wake"
// PrepareForSleep(false), "cycle" both. Lines printed: "ready" once the name is owned, then
// "sent COMMAND" after each command, once the bus has routed its signals (a round trip to the bus
// after the signal guarantees that). --unowned sends the same signals without owning the name, as
// any other program on the bus could: a listener must not take them for logind's. "wake-direct"
// sends PrepareForSleep(false) addressed to every other connection on the bus, one by one: a
// signal with a destination reaches it whatever its matches say.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& what, int r) {
  std::fprintf(stderr, "fake_logind: %s: %s\n", what.c_str(), std::strerror(-r));
  return 1;
}

// Sends PrepareForSleep(sleeping), then waits for the bus's answer to a call: the bus handles one
// connection's messages in order, so by then it has passed the signal on.
int prepareForSleep(sd_bus* bus, bool sleeping) {
  int r = sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "PrepareForSleep", "b", static_cast<int>(sleeping));
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetId", nullptr, &reply, "");
  sd_bus_message_unref(reply);
  return r;
}

// PrepareForSleep(false) to each connection but this one, each addressed to it alone, then a
// round trip as above.
int wakeEachDirectly(sd_bus* bus) {
  char** names = nullptr;
  int r = sd_bus_list_names(bus, &names, nullptr);
  if (r < 0) return r;
  const char* self = nullptr;
  (void)sd_bus_get_unique_name(bus, &self);
  for (char** n = names; n != nullptr && *n != nullptr; ++n) {
    if (r >= 0 && (*n)[0] == ':' && (self == nullptr || std::strcmp(*n, self) != 0)) {
      sd_bus_message* m = nullptr;
      r = sd_bus_message_new_signal(bus, &m, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "PrepareForSleep");
      if (r >= 0) r = sd_bus_message_set_destination(m, *n);
      if (r >= 0) r = sd_bus_message_append(m, "b", 0);
      if (r >= 0) r = sd_bus_send(bus, m, nullptr);
      sd_bus_message_unref(m);
    }
    std::free(*n);
  }
  std::free(names);
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetId", nullptr, &reply, "");
  sd_bus_message_unref(reply);
  return r;
}

int run(sd_bus* bus, const std::string& command) {
  int r = 0;
  if (command == "sleep" || command == "cycle") r = prepareForSleep(bus, true);
  if (r >= 0 && (command == "wake" || command == "cycle")) r = prepareForSleep(bus, false);
  if (command == "wake-direct") r = wakeEachDirectly(bus);
  if (command != "sleep" && command != "wake" && command != "cycle" && command != "wake-direct") {
    std::fprintf(stderr, "fake_logind: unknown command %s\n", command.c_str());
    return 1;
  }
  if (r < 0) return fail("sending " + command, r);
  say("sent " + command);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool owned = true;
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unowned") == 0)
      owned = false;
    else
      commands.emplace_back(argv[i]);
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("connecting to the system bus", r);
  if (owned) {
    r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0) return fail("owning org.freedesktop.login1", r);
  }
  say("ready");
  for (const std::string& c : commands)
    if (run(bus, c) != 0) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (run(bus, line) != 0) return 1;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
