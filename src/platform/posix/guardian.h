// The guardian process that ends registered cores when the client is gone (Linux containment).
#pragma once

#include <sys/types.h>

namespace platform {

// Tells the guardian (when InitContainment made one) to end this process group with the client,
// and to forget it again once the core has been reaped.
void GuardianWatch(pid_t group);
void GuardianForget(pid_t group);

// Tells the guardian that this client has taken a traffic hold (sent before its first rule goes
// in, so a client killed half-way through is covered) and that it has ended one (sent once its
// rules are gone). At the client's end the guardian removes the hold's rules only while a hold
// taken is not yet ended: a launch that never held leaves another process's hold alone.
void GuardianHoldTaken();
void GuardianHoldEnded();

}  // namespace platform
