// One client at a time: a claim that the first copy holds until it ends and a second one finds taken.
#pragma once

#include <string>

namespace platform {

// Claims the client's place for the data folder dataDir, held until the process ends, however it
// ends. False when another running client holds it. On Windows the claim is a named mutex in the
// user's session, named after the data folder; elsewhere a lock on the file "client.lock" in the
// data folder. A claim that cannot be made at all (a folder that cannot be written, a link in the
// lock file's place) counts as free, since a client that refused to start over it would help nobody.
bool ClaimSingleInstance(const std::string& dataDir);

}  // namespace platform
