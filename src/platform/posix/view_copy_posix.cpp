// Copies of the client's files for the user who started it through sudo or pkexec to look at: the
// client's files are root's and owner-only, and the viewer runs as the user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "platform/posix/capture.h"

namespace platform {

namespace {

std::string sysText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// The user's folder for copies, opened without following a link: theirs alone (owned by them,
// no access for anyone else), or made for them when it is not there. Anything else at its name
// (a folder of someone else's, a link) is refused: /tmp is everyone's to put things in.
base::Result<int> userFolder(const Identity& as, std::string& where) {
  const std::string runtime = "/run/user/" + std::to_string(as.uid);
  struct stat st;
  if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == as.uid && (st.st_mode & 077) == 0) {
    where = runtime;
  } else {
    where = "/tmp/halvarn-view-" + std::to_string(as.uid);
    if (::mkdir(where.c_str(), 0700) == 0) {
      if (::lchown(where.c_str(), as.uid, as.gid) != 0) {
        const int err = errno;
        ::rmdir(where.c_str());
        return base::Fail(base::ErrorKind::IO, sysText("chown", where, err));
      }
    } else if (errno != EEXIST) {
      return base::Fail(base::ErrorKind::IO, sysText("mkdir", where, errno));
    }
  }
  const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrorKind::IO, sysText("open", where, errno));
  if (::fstat(fd, &st) != 0 || st.st_uid != as.uid || (st.st_mode & 077) != 0) {
    ::close(fd);
    return base::Fail(base::ErrorKind::IO, "open " + where + ": not a folder of the user's alone");
  }
  return fd;
}

}  // namespace

base::Result<std::string> CopyForUser(const std::string& path, const Identity& as) {
  const std::string bytes = TRY(base::ReadOwnFile(path, size_t{64} << 20));
  std::string where;
  const int dir = TRY(userFolder(as, where));
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string copy = where + "/" + name;
  auto fail = [&](const char* op, int err) {
    ::close(dir);
    return base::Fail(base::ErrorKind::IO, sysText(op, copy, err));
  };
  // Whatever stands at the name goes first (a link, or a hard link to a file of someone else's,
  // which a truncating open would cut), and the copy is a new file: one put there in between
  // makes the open fail rather than be written.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail("remove", errno);
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail("write", err);
    }
    done += static_cast<size_t>(n);
  }
  const bool owned = ::fchown(fd, as.uid, as.gid) == 0;
  const int ownErr = errno;
  ::close(fd);
  if (!owned) return fail("chown", ownErr);
  ::close(dir);
  return copy;
}

}  // namespace platform
