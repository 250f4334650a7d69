// Network namespaces a test makes for itself, to change links, addresses and routes for real
// without touching the machine's own network.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

// Why namespaces cannot be made here (root and iproute2's ip are needed), or empty.
std::string NetNamespaceUnavailableReason();

class NetNamespace {
 public:
  // A new namespace with a name of its own ("hvt-" and random hex) and its loopback up; null, with
  // the reason in error, when it could not be made.
  static std::unique_ptr<NetNamespace> Make(std::string& error);
  // Removes the namespace and with it every link inside.
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& Name() const { return name_; }
  // `ip -n NAME ARGS…`; a failure fails the test, with ip's words.
  RunResult Ip(const std::vector<std::string>& args) const;
  // Runs fn on a thread of its own that has entered the namespace, and waits for it to return.
  // Sockets made there stay in the namespace, also when used from other threads later.
  void Inside(const std::function<void()>& fn) const;
  // The command line that runs argv inside the namespace: `ip netns exec NAME ARGV…`, which
  // enters it and then executes the program in its own place, so the pid is the program's.
  std::vector<std::string> CommandInside(const std::vector<std::string>& argv) const;
  // The running processes inside the namespace whose program name (as ps shows it) is name.
  std::vector<int> ProcessesNamed(const std::string& name) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace testing_support
