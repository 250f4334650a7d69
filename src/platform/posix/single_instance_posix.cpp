#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "platform/single_instance.h"

namespace platform {

// The lock goes with the open file, which stays open until the process ends: the system drops it
// then, whatever ended the process, so no stale lock outlives a crashed client. The descriptor
// is close-on-exec, so no core or tool started later holds it.
InstanceClaim ClaimSingleInstance(const std::string& dataDir, const std::string&) {
  const std::string path = base::JoinPath(dataDir, "client.lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return InstanceClaim::Ours;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool taken = errno == EWOULDBLOCK;
    ::close(fd);
    return taken ? InstanceClaim::RunningHere : InstanceClaim::Ours;
  }
  return InstanceClaim::Ours;  // fd is kept open on purpose
}

}  // namespace platform
