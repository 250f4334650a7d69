// Running a helper program and taking what it prints (POSIX only).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// A user a helper runs as: the ids and the supplementary groups.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name, home;  // from the user database; empty when the user is not in it
};

// The user who started the client through sudo (SUDO_UID, SUDO_GID) or pkexec (PKEXEC_UID, with
// that user's own group), with their groups, while the client runs as root; none otherwise, and
// none for root itself.
std::optional<Identity> DesktopUser();

// Runs the program (looked up on PATH) with standard input and error on the null device and
// returns its standard output; an error when it cannot be started or exits with a failure. With
// as, the program runs as that user (a root client only).
base::Result<std::string> RunCaptured(const std::string& program, const std::vector<std::string>& args,
                                      const Identity* as = nullptr);

// Starts the program (a full path) as that user without waiting, detached as LaunchDetached
// does, with the user's HOME, USER and LOGNAME in place of root's (a browser or an editor started
// with root's home would use root's profile, or fail on it).
base::Result<void> LaunchDetachedAs(const std::string& path, const std::vector<std::string>& args, const Identity& as);

// A copy of a file of the client's for the user to look at, in a folder of that user's alone:
// /run/user/UID when the system keeps one for them, else /tmp/halvarn-view-UID (made for them,
// refused when someone else made it or it is a link). The copy is made afresh, never through
// whatever stood at its name, and is the user's, readable by them alone. Returns its path.
base::Result<std::string> CopyForUser(const std::string& path, const Identity& as);

}  // namespace platform
