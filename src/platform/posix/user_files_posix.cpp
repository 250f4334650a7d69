// Files a root client makes for the user who started it through sudo or pkexec: copies of the
// client's own files for that user to look at (the client's files are root's alone, and the
// viewer runs as the user), and the files of a proxy-only core that runs as the user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "platform/posix/capture.h"
#include "platform/process.h"

namespace platform {

namespace {

std::string sysText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// Whether an open folder is the user's alone: theirs, and nobody else may even look inside.
bool usersAlone(int fd, const Identity& as) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == as.uid && (st.st_mode & 077) == 0;
}

// Makes name inside the folder at, for the user, unless it is there; then opens it without
// following a link, and only a folder of the user's alone is taken. /tmp is everyone's to put
// things in, so what someone else made there first is refused, never used.
base::Result<int> userSubfolder(int at, const std::string& where, const std::string& name, const Identity& as) {
  const std::string path = where + "/" + name;
  if (::mkdirat(at, name.c_str(), 0700) == 0) {
    if (::fchownat(at, name.c_str(), as.uid, as.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
      return base::Fail(base::ErrorKind::IO, sysText("chown", path, err));
    }
  } else if (errno != EEXIST) {
    return base::Fail(base::ErrorKind::IO, sysText("mkdir", path, errno));
  }
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrorKind::IO, sysText("open", path, errno));
  if (!usersAlone(fd, as)) {
    ::close(fd);
    return base::Fail(base::ErrorKind::IO, "open " + path + ": not a folder of the user's alone");
  }
  return fd;
}

// The user's folder for files of one kind: /run/user/UID (or a folder named sub inside it, when
// sub is given) where the system keeps a runtime folder for them, else /tmp/PREFIX-UID. Sets
// where to its path.
base::Result<int> userFolder(const Identity& as, const char* tmpPrefix, const char* sub, std::string& where) {
  const std::string runtime = "/run/user/" + std::to_string(as.uid);
  const int run = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (run >= 0) {
    if (usersAlone(run, as)) {
      if (sub == nullptr) {
        where = runtime;
        return run;
      }
      auto fd = userSubfolder(run, runtime, sub, as);
      ::close(run);
      if (fd) where = runtime + "/" + sub;
      return fd;
    }
    ::close(run);
  }
  const int tmp = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp < 0) return base::Fail(base::ErrorKind::IO, sysText("open", "/tmp", errno));
  const std::string name = std::string(tmpPrefix) + std::to_string(as.uid);
  auto fd = userSubfolder(tmp, "/tmp", name, as);
  ::close(tmp);
  if (fd) where = "/tmp/" + name;
  return fd;
}

// Writes name in the folder afresh as the user's file, readable by them alone. Whatever stands at
// the name goes first (a link, or a hard link to a file of someone else's, which a truncating
// open would cut), and the file is a new one: one put there in between makes the open fail
// rather than be written.
base::Result<void> writeUserFile(int dir, const std::string& path, const std::string& name, std::string_view bytes,
                                 const Identity& as) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrorKind::IO, sysText("remove", path, errno));
  }
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrorKind::IO, sysText("open", path, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::ErrorKind::IO, sysText("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  const bool owned = ::fchown(fd, as.uid, as.gid) == 0;
  const int err = errno;
  ::close(fd);
  if (!owned) return base::Fail(base::ErrorKind::IO, sysText("chown", path, err));
  return {};
}

}  // namespace

base::Result<std::string> CopyForUser(const std::string& path, const Identity& as) {
  const std::string bytes = TRY(base::ReadOwnFile(path, size_t{64} << 20));
  std::string where;
  const int dir = TRY(userFolder(as, "halvarn-view-", nullptr, where));
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string copy = where + "/" + name;
  auto written = writeUserFile(dir, copy, name, bytes, as);
  ::close(dir);
  if (!written) return std::unexpected(written.error());
  return copy;
}

std::optional<std::string> CoreUserFolder() {
  const auto user = DesktopUser();
  if (!user) return std::nullopt;
  std::string where;
  auto dir = userFolder(*user, "halvarn-core-", "halvarn-core", where);
  if (!dir) return std::nullopt;
  ::close(*dir);
  return where;
}

base::Result<std::string> WriteCoreUserFile(const std::string& name, std::string_view bytes) {
  const auto user = DesktopUser();
  if (!user) return base::Fail(base::ErrorKind::NotSupported, "write " + name + ": the core runs as the client");
  std::string where;
  const int dir = TRY(userFolder(*user, "halvarn-core-", "halvarn-core", where));
  const std::string path = where + "/" + name;
  auto written = writeUserFile(dir, path, name, bytes, *user);
  ::close(dir);
  if (!written) return std::unexpected(written.error());
  return path;
}

}  // namespace platform
