#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/rand.h"
#include "platform/posix/capture.h"

namespace base {

namespace {

std::string sysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

ErrorKind kindOf(int err) { return err == ENOENT ? ErrorKind::NotFound : ErrorKind::IO; }

std::unexpected<Error> linkRefused(const std::string& op, const std::string& path) {
  return Fail(ErrorKind::IO, op + " " + path + ": a link stands there; not followed");
}

}  // namespace

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return JoinPath(cwd, path);
}

namespace {

// Reads an open file to its end (or past limit, which fails) and closes it.
Result<std::string> readAll(int fd, const std::string& path, size_t limit = SIZE_MAX) {
  std::string out;
  char buf[65536];
  while (true) {
    if (out.size() > limit) {
      ::close(fd);
      return Fail(ErrorKind::IO, "read " + path + ": larger than " + std::to_string(limit) + " bytes");
    }
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ErrorKind::IO, sysError("read", path, err));
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return out;
}

// The last part of a path: the name inside its folder.
std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Folders opened once for the life of the process (PinFolder), by their path as given.
struct Pins {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> folders;
};
Pins& pins() {
  static Pins* p = new Pins;  // never destroyed: tasks may still write while the process ends
  return *p;
}
int pinnedFd(const std::string& dir) {
  std::lock_guard lock(pins().mu);
  for (const auto& [path, fd] : pins().folders) {
    if (path == dir) return fd;
  }
  return -1;
}

// The folder of a file, opened once for everything one operation does inside it: the check that
// it is no link, the open, the rename and the removal all go through this handle, so a folder
// swapped for a link in between changes nothing. A pinned folder's handle is the one opened at
// start-up, and the path is not resolved again at all.
class Folder {
 public:
  static Result<Folder> Of(const std::string& path, const char* op) {
    const std::string dir = DirName(path);
    if (const int pinned = pinnedFd(dir); pinned >= 0) return Folder(pinned, false);
    // A folder inside a pinned one (the report queue) is opened from the pinned handle.
    const int above = dir.empty() ? -1 : pinnedFd(DirName(dir));
    const int fd = above >= 0 ? ::openat(above, baseName(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // With O_DIRECTORY a link gives ENOTDIR rather than ELOOP.
      const int err = errno;
      if (err == ELOOP || (err == ENOTDIR && IsLink(dir))) return linkRefused(op, dir);
      return Fail(kindOf(err), sysError(op, dir, err));
    }
    return Folder(fd, true);
  }
  Folder(Folder&& o) noexcept : fd_(o.fd_), owned_(o.owned_) { o.owned_ = false; }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder& operator=(Folder&&) = delete;
  ~Folder() {
    if (owned_) ::close(fd_);
  }
  int Fd() const { return fd_; }

 private:
  Folder(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

}  // namespace

Result<void> PinFolder(const std::string& dir) {
  if (pinnedFd(dir) >= 0) return {};
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || (err == ENOTDIR && IsLink(dir))) return linkRefused("open", dir);
    return Fail(kindOf(err), sysError("open", dir, err));
  }
  // The folder is the process's own, or that of the user whose folder above holds it (root
  // started for a user): anyone else's folder is not one to keep files in.
  struct stat st;
  struct stat above;
  const std::string parent = DirName(dir);
  const bool ok = ::fstat(fd, &st) == 0 &&
                  (st.st_uid == ::geteuid() ||
                   (::stat(parent.empty() ? "." : parent.c_str(), &above) == 0 && above.st_uid == st.st_uid));
  if (!ok) {
    ::close(fd);
    return Fail(ErrorKind::IO, "open " + dir + ": the folder is someone else's");
  }
  std::lock_guard lock(pins().mu);
  pins().folders.emplace_back(dir, fd);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(kindOf(errno), sysError("open", path, errno));
  return readAll(fd, path);
}

Result<std::string> ReadOwnFile(const std::string& path, size_t maxBytes) {
  const Folder folder = TRY(Folder::Of(path, "open"));
  // Without blocking: opening a FIFO to read would otherwise wait for a writer, for ever.
  const int fd = ::openat(folder.Fd(), baseName(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return linkRefused("open", path);
    return Fail(kindOf(errno), sysError("open", path, errno));
  }
  auto refuse = [&](const std::string& why) -> Result<std::string> {
    ::close(fd);
    return Fail(ErrorKind::IO, "open " + path + ": " + why + "; not read");
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // Another name of the same file may be one the user could never read (with no protection of
  // hard links, anyone may link a file of root's into a folder of theirs).
  if (st.st_nlink != 1) return refuse("the file has other names");
  // The client's files are its own, or, in a folder of the user's that the client was started
  // as root for, the user's, who may write them anyway.
  if (st.st_uid != ::geteuid()) {
    struct stat dir;
    if (::fstat(folder.Fd(), &dir) != 0 || dir.st_uid != st.st_uid) return refuse("owned by someone else");
  }
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return refuse("larger than " + std::to_string(maxBytes) + " bytes");
  }
  // Reads block again from here: a regular file never waits.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return readAll(fd, path, maxBytes);
}

Result<std::string> ReadUserFile(const std::string& path, size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(kindOf(errno), sysError("open", path, errno));
  auto refuse = [&](const std::string& why) -> Result<std::string> {
    ::close(fd);
    return Fail(ErrorKind::IO, "open " + path + ": " + why + "; not read");
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return refuse("larger than " + std::to_string(maxBytes) + " bytes");
  }
  // Root reads anything; the user who started it through sudo may not. The file was opened
  // first, so the answer is about the file read, not one put at the name in between.
  if (const auto user = platform::DesktopUser()) {
    const bool inGroup = std::find(user->groups.begin(), user->groups.end(), st.st_gid) != user->groups.end();
    const bool readable = st.st_uid == user->uid ? (st.st_mode & S_IRUSR) != 0
                          : inGroup              ? (st.st_mode & S_IRGRP) != 0
                                                 : (st.st_mode & S_IROTH) != 0;
    if (!readable) return refuse("the user who started the client may not read it");
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return readAll(fd, path, maxBytes);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes) {
  const Folder folder = TRY(Folder::Of(path, "write"));
  const int dir = folder.Fd();
  const std::string name = baseName(path);
  const std::string tmpName = name + ".tmp-" + RandHex(4);
  const std::string tmp = path + tmpName.substr(name.size());
  const int fd = ::openat(dir, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(kindOf(errno), sysError("open", tmp, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlinkat(dir, tmpName.c_str(), 0);
      return Fail(ErrorKind::IO, sysError("write", tmp, err));
    }
    done += static_cast<size_t>(put);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmpName.c_str(), 0);
    return Fail(ErrorKind::IO, sysError("write", tmp, err));
  }
  if (::renameat(dir, tmpName.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmpName.c_str(), 0);
    return Fail(ErrorKind::IO, sysError("rename", path, err));
  }
  return {};
}

namespace {

// asked: path is the folder the caller named, not one of its parents.
Result<void> makeDirs(const std::string& path, bool asked) {
  if (path.empty()) return {};
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return linkRefused("mkdir", path);
    if (!S_ISDIR(st.st_mode)) return Fail(ErrorKind::IO, "mkdir " + path + ": not a directory");
    // A folder of ours that others could enter is made private again. Only the one asked for:
    // a parent that exists is somebody's shared folder (/tmp, /run as root), which must stay as
    // it is for everyone else.
    if (asked && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(path.c_str(), 0700);
    return {};
  }
  const std::string parent = DirName(path);
  if (!parent.empty() && parent != path) {
    auto made = makeDirs(parent, false);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrorKind::IO, sysError("mkdir", path, errno));
  }
  return {};
}

}  // namespace

Result<void> MakeDirs(const std::string& path) { return makeDirs(path, true); }

namespace {

// Whether only root (and the process's own user) can change what path names: every folder on the
// way is a real folder (not a link) of theirs that others may not write in, or may write in only
// under the sticky bit (as in /tmp, where no one removes or renames another's entry). A part that
// does not exist yet is judged by the folder it would be made in.
bool onlyOwnersCanChange(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  const uid_t me = ::geteuid();
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (i > 0 && path[i - 1] == '/') continue;  // a doubled or final separator
    const std::string part = i == 0 ? "/" : path.substr(0, i);
    struct stat st;
    if (::lstat(part.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;  // a link, or not a folder at all
    if (st.st_uid != 0 && st.st_uid != me) return false;
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
  }
  return true;
}

// A short stable name for a folder path (64-bit FNV-1a, in hexadecimal).
std::string pathTag(const std::string& path) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* const kHex = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xf];
  return out;
}

}  // namespace

// A client that runs as root in a data folder of an ordinary user's would otherwise hand the core
// a file that user could swap between the write and the core's read (rename the folder, put
// another in its place). /run is root's and gone at the next boot, as a run's files may be.
std::string ProtectedDir(const std::string& dataDir) {
  const std::string dir = AbsolutePath(dataDir);
  if (::geteuid() != 0 || onlyOwnersCanChange(dir)) return dataDir;
  return JoinPath("/run/halvarnvpn", pathTag(dir));
}

Result<std::unique_ptr<HeldFile>> WriteProtectedFile(const std::string& path, std::string_view bytes) {
  const std::string dir = DirName(path);
  if (auto made = MakeDirs(dir); !made) return std::unexpected(made.error());
  if (::geteuid() == 0 && !onlyOwnersCanChange(AbsolutePath(dir))) {
    return Fail(ErrorKind::IO, "write " + path + ": another user could change its folder");
  }
  if (auto written = WriteFileAtomic(path, bytes); !written) return std::unexpected(written.error());
  return std::unique_ptr<HeldFile>(new HeldFile(-1));
}

// A client that is not root makes and writes nothing its user could not, and a root client's
// folder is one ProtectedDir gave, where no one else can put a link or another file.
Result<std::unique_ptr<HeldFile>> HoldCoreFile(const std::string&) {
  return std::unique_ptr<HeldFile>(new HeldFile(-1));
}

HeldFile::~HeldFile() = default;

Result<void> HeldFile::Empty() { return {}; }

Result<void> RemoveFile(const std::string& path) {
  // The name is removed in the folder as it is opened now (or was pinned), and nowhere else.
  const Folder folder = TRY(Folder::Of(path, "remove"));
  if (::unlinkat(folder.Fd(), baseName(path).c_str(), 0) != 0) return Fail(kindOf(errno), sysError("remove", path, errno));
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> ListDir(const std::string& dir, std::string_view suffix) {
  // Listed through the folder as the other operations reach it (the pinned handle, or one opened
  // now without following a link), so the names are those of the folder they then act on. "." of
  // that handle is a reading position of its own: the pinned handle's is never moved.
  const Folder folder = TRY(Folder::Of(JoinPath(dir, "."), "open"));
  const int fd = ::openat(folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(kindOf(errno), sysError("open", dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(kindOf(err), sysError("open", dir, err));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace base

namespace base {

Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::string& path) {
  const Folder folder = TRY(Folder::Of(path, "open"));
  const int fd = ::openat(folder.Fd(), baseName(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return linkRefused("open", path);
    return Fail(kindOf(errno), sysError("open", path, errno));
  }
  (void)::fchmod(fd, 0600);
  return std::unique_ptr<OutputFile>(new OutputFile(fd));
}

OutputFile::~OutputFile() { Close(); }

void OutputFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  size_t done = 0;
  while (handle_ >= 0 && done < bytes.size()) {
    const ssize_t put = ::write(static_cast<int>(handle_), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      ::close(static_cast<int>(handle_));
      handle_ = -1;
      return;
    }
    done += static_cast<size_t>(put);
  }
}

void OutputFile::Close() {
  std::lock_guard lock(mu_);
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace base
