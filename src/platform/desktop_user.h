// Whether the client runs as the person at the desktop or as another account.
#pragma once

namespace platform {

// False only when the desktop is known to belong to another account than the one this process
// runs as: on Windows, a standard user who started the client with an administrator's password
// (the token's user is the administrator, the desktop shell's is the standard user). The data
// folder, the settings and the records would then be the administrator's, out of reach of the
// person at the desktop and of the viewers that open them as that person. Elsewhere, and where
// no desktop shell runs to ask, true.
bool RunsAsDesktopUser();

}  // namespace platform
