// The guardian process that ends registered cores when the client is gone (Linux containment).
#pragma once

#include <sys/types.h>

namespace platform {

// Tells the guardian (when InitContainment made one) to end this process group with the client,
// and to forget it again once the core has been reaped.
void GuardianWatch(pid_t group);
void GuardianForget(pid_t group);

}  // namespace platform
