// A process that takes a traffic hold (or none) inside a test's network namespace, with the
// guardian that watches it, and what a test reads of the hold's rules there.
#pragma once

#include <memory>
#include <string>

#include "support/posix/net_namespace.h"
#include "support/process.h"

namespace testing_support {

// The hold's rules inside the namespace (those with its mark), both families, as ip prints them;
// empty when no hold is in place.
std::string HoldRules(const NetNamespace& ns);

// hold_host inside the namespace: takes a hold and keeps it, takes none, or takes one and ends it
// again before it says it is ready. Killed, with its guardian, when it goes.
class HoldHost {
 public:
  enum class Mode { Holds, NeverHolds, HeldAndEnded };

  // Starts the host and waits until it has done what the mode says (Guardian() is 0 when it failed
  // to get that far; Errors() says why).
  HoldHost(const NetNamespace& ns, Mode mode);
  ~HoldHost();
  HoldHost(const HoldHost&) = delete;
  HoldHost& operator=(const HoldHost&) = delete;

  int Guardian() const { return guardian_; }
  std::string Errors() const { return host_->Errors(); }
  // Kills the host as a user's kill would; its guardian then reads the end of the lifeline.
  void Kill();
  // Kills the guardian and then the host, as a kill of the whole process group does: the hold is
  // left behind with nobody to end it.
  void KillWithItsGuardian();

 private:
  std::unique_ptr<Child> host_;
  int guardian_ = 0;
};

}  // namespace testing_support
