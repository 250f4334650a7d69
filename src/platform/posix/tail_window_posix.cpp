#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "report/tail_window.h"

namespace report {

std::optional<std::string> ReadFileWindow(const std::string& path, size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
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
