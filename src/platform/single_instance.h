// One client at a time: a claim that the first copy holds until it ends and a second one finds taken.
#pragma once

#include <string>

namespace platform {

enum class InstanceClaim {
  Ours,              // this process holds the place now
  RunningHere,       // another client holds it, in this session
  RunningElsewhere,  // another client holds it from another session (another user's, on Windows)
};

// Claims the client's place, held until the process ends, however it ends. On Windows the claim
// is one per machine, since the core's adapter is: a named mutex in a private namespace that only
// administrators and SYSTEM may make or open (in the global namespace, with the same access
// list, where the system has no private namespaces), beside a marker in the session's own namespace that
// tells a second client of this session from one of another session. scope is empty for the
// shipped client; a test build names its own claim with it, so that tests running side by side
// do not meet. Elsewhere the claim is per data folder: a lock on the file "client.lock" in
// dataDir (scope is not used). A claim that cannot be made at all (a folder that cannot be
// written, a link in the lock file's place) counts as ours, since a client that refused to start
// over it would help nobody.
InstanceClaim ClaimSingleInstance(const std::string& dataDir, const std::string& scope);

}  // namespace platform
