// A system bus of the test's own, and a stand-in logind on it, for tests of resume detection.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/scoped_env.h"

namespace testing_support {

// Why these cannot run here (no dbus-daemon), or empty.
std::string PrivateBusUnavailableReason();

// A dbus-daemon that listens on a socket in folder, open to everyone on this machine, and
// DBUS_SYSTEM_BUS_ADDRESS pointing at it for as long as the object lives. Ended with the object.
class PrivateSystemBus {
 public:
  // Null, with the reason in error, when the daemon did not start.
  static std::unique_ptr<PrivateSystemBus> Start(const std::string& folder, std::string& error);
  ~PrivateSystemBus();

  // "unix:path=…", as DBUS_SYSTEM_BUS_ADDRESS takes it.
  const std::string& Address() const { return address_; }

 private:
  PrivateSystemBus(std::unique_ptr<Child> daemon, std::string address)
      : daemon_(std::move(daemon)), address_(std::move(address)), env_("DBUS_SYSTEM_BUS_ADDRESS", address_) {}
  std::unique_ptr<Child> daemon_;
  std::string address_;
  ScopedEnv env_;
};

// tests/fake_core/fake_logind on the bus that DBUS_SYSTEM_BUS_ADDRESS names; unowned sends the
// same signals without owning logind's name.
class StandInLogind {
 public:
  static std::unique_ptr<StandInLogind> Start(bool unowned, std::string& error);
  ~StandInLogind();

  // PrepareForSleep(true), PrepareForSleep(false); each returns once the bus has passed the
  // signal on, false (and the test fails) when the stand-in did not confirm it.
  bool Sleep();
  bool Wake();
  // PrepareForSleep(false) addressed to each other connection on the bus, not broadcast.
  bool WakeDirectly();

 private:
  explicit StandInLogind(std::unique_ptr<Child> child) : child_(std::move(child)) {}
  bool send(const std::string& command);
  std::unique_ptr<Child> child_;
};

}  // namespace testing_support
