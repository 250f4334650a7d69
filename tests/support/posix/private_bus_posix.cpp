#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/posix/private_bus.h"
#include "support/wait_for.h"

namespace testing_support {

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

// Everyone may own any name and send anything: the bus is the test's alone, and what is being
// tested is the listener's own check of who sent a signal.
constexpr const char* kConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

}  // namespace

std::string PrivateBusUnavailableReason() {
  if (::access(kDaemon, X_OK) != 0)
    return std::string(kDaemon) + " is missing (Debian dbus-daemon); run scripts/setup";
  return "";
}

std::unique_ptr<PrivateSystemBus> PrivateSystemBus::Start(const std::string& folder, std::string& error) {
  const std::string socket = folder + "/system_bus_socket";
  const std::string config = folder + "/bus.conf";
  {
    std::string text = kConfig;
    text.replace(text.find("@SOCKET@"), 8, socket);
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before the daemon is started to read it.
    std::ofstream(config) << text;
  }
  // The daemon prints its address once it listens.
  auto daemon = testing_support::Start(
      {.argv = {kDaemon, "--config-file=" + config, "--nofork", "--nopidfile", "--print-address"},
       .timeoutMs = 600000});
  if (daemon == nullptr || !WaitForOutput(*daemon, "unix:path=")) {
    error =
        "dbus-daemon did not start: " + (daemon != nullptr ? daemon->Errors() : std::string("not started"));
    // Returning destroys daemon, whose destructor kills and reaps a process that runs but did not
    // print its address.
    return nullptr;
  }
  return std::unique_ptr<PrivateSystemBus>(new PrivateSystemBus(std::move(daemon), "unix:path=" + socket));
}

// The daemon is ended first; only afterwards does the destruction of env_ put the old address
// back.
PrivateSystemBus::~PrivateSystemBus() {
  daemon_->Terminate();
  daemon_->Wait();
}

std::unique_ptr<StandInLogind> StandInLogind::Start(bool unowned, std::string& error) {
  RunSpec command{.argv = {BinPath("fake_logind")}, .keepInputOpen = true, .timeoutMs = 600000};
  if (unowned) command.argv.push_back("--unowned");
  auto child = testing_support::Start(command);
  if (child == nullptr || !WaitForOutput(*child, "ready\n")) {
    error = "fake_logind did not start: " + (child != nullptr ? child->Errors() : std::string("not started"));
    return nullptr;
  }
  return std::unique_ptr<StandInLogind>(new StandInLogind(std::move(child)));
}

StandInLogind::~StandInLogind() {
  // This has to come before Wait, which closes the input itself only after the child has ended.
  child_->CloseInput();
  const RunResult end = child_->Wait();
  EXPECT_EQ(end.status, 0) << end.err;
}

bool StandInLogind::Sleep() { return send("sleep"); }
bool StandInLogind::Wake() { return send("wake"); }
bool StandInLogind::WakeDirectly() { return send("wake-direct"); }

bool StandInLogind::send(const std::string& command) {
  // Each confirmation is told apart from earlier ones of the same command by counting them.
  const std::string line = "sent " + command + "\n";
  // The newline in line matters: without it "sent wake" would also match "sent wake-direct". On a
  // second Sleep, before is 1 and the wait is for a count of 2.
  auto confirmed = [&] {
    const std::string out = child_->Output();
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  // Counted before the command goes out, as the confirmation may arrive right after the write.
  const size_t before = confirmed();
  if (!child_->Write(command + "\n")) return false;
  const bool ok = WaitFor([&] { return confirmed() > before; });
  EXPECT_TRUE(ok) << "fake_logind did not confirm " << command << ": " << child_->Errors();
  return ok;
}

}  // namespace testing_support
