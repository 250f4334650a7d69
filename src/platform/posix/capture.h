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

}  // namespace platform
