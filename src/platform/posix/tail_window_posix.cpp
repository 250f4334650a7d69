#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "report/tail_window.h"

namespace report {

namespace {

// The log is the client's own (it made the file), or the folder owner's, who may write it anyway.
bool ownedHere(const std::string& path, uid_t owner) {
  if (owner == ::geteuid()) return true;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == owner;
}

}  // namespace

std::optional<std::string> ReadFileWindow(const std::string& path, size_t maxBytes) {
  // The log lies in the user's folder and is read as root: a link there is not followed, and a
  // FIFO or a device in its place is opened without waiting and never read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !ownedHere(path, st.st_uid)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<size_t>(st.st_size);
  const size_t len = size < maxBytes ? size : maxBytes;
  std::string buf(len, '\0');
  size_t got = 0;
  // One read normally fills the window; the loop only covers short reads, and a file that
  // shrank meanwhile gives what is left.
  while (got < len) {
    const ssize_t r = ::pread(fd, buf.data() + got, len - got, static_cast<off_t>(size - len + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  buf.resize(got);
  return buf;
}

}  // namespace report
