// File operations the client uses for its own files: atomic replace, owner-only modes, listing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Joins two path parts with the platform's separator (unless the first is empty).
std::string JoinPath(std::string_view dir, std::string_view name);
// The folder part of a path ("" when there is none).
std::string DirName(std::string_view path);
// The path made absolute against the current folder, without resolving links: on Windows the
// system's full path name (separators made '\\', "." and ".." applied), elsewhere the current
// folder joined with a relative path. An empty path, or one the system cannot complete, is
// returned as it is.
std::string AbsolutePath(const std::string& path);

Result<std::string> ReadFile(const std::string& path);
// The most ReadOwnFile reads unless told less.
inline constexpr size_t kOwnFileLimit = 1 << 20;
// Reads a file the client keeps for itself. The client runs elevated in a folder that ordinary
// programs of the user can write, so only a plain file of its own is read: a link (symbolic
// link, junction or other reparse point) in the file's place, or in its folder's, is refused
// rather than followed; so is anything that is not a regular file (a FIFO, a device, a folder),
// which is opened without blocking and never read from; a file with other names too (a hard
// link, which could be another's file); on POSIX a file whose owner is neither the process nor
// the owner of its folder; and a file larger than maxBytes. A missing file is NotFound, every
// refusal an IO error naming the path.
Result<std::string> ReadOwnFile(const std::string& path, size_t maxBytes = kOwnFileLimit);
// Reads a file the user named (an import): a regular file only, opened without blocking (a FIFO
// or a device is refused, never read from), of at most maxBytes. On POSIX, a client that runs as
// root for a user (sudo, pkexec) reads only what that user may read themselves: the user owns
// it, or its group is one of theirs and may read, or anyone may. Errors name the path and never
// hold the file's content.
Result<std::string> ReadUserFile(const std::string& path, size_t maxBytes);
// Writes bytes to a temporary file beside path with owner-only permission, flushes it to disk and
// renames it over path, so readers see either the old or the new content, never a part. A link
// standing at path is replaced, never followed; a folder that is a link is refused.
Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes);
// Opens the folder once, without following a link in its place, and keeps it open for the life of
// the process: from then on the operations here on a file directly inside it (given as
// JoinPath(dir, name), with dir exactly as pinned) go through that handle on POSIX and never
// resolve dir again, so a folder put in its place later changes nothing. The folder must be the
// process's own or that of the owner of the folder above it. Windows: the folder is held open
// sharing no deletion, so that neither it nor a folder above it can be renamed, moved or removed
// while the process runs, and operations by its path reach it and nothing else; it is refused
// where its path leads elsewhere (a junction or link on the way) or its owner is not the user,
// the administrators or SYSTEM.
Result<void> PinFolder(const std::string& dir);
// Creates the folder and its missing parents with owner-only permission. When the folder exists
// and is the process's own, its permission is made owner-only again (the folder named only, never
// a parent that exists already); a link in its place is refused.
Result<void> MakeDirs(const std::string& path);
// Whether path itself is a symbolic link, a junction or another reparse point.
bool IsLink(const std::string& path);
Result<void> RemoveFile(const std::string& path);
// Whether a name is one WriteFileAtomic gives its temporary file: "<target>.tmp-" and 8 lower-case
// hexadecimal digits.
bool IsTempFileName(std::string_view name);
// Removes the temporary files that interrupted WriteFileAtomic calls left in these folders: the
// names above, last written at least a minute before (or after) now, so the file of a write that
// another process is making right now stays. Failures are ignored.
void RemoveStaleTempFiles(const std::vector<std::string>& dirs);
bool FileExists(const std::string& path);
// Names (not paths) of the folder's entries whose names end with suffix, sorted byte-wise.
Result<std::vector<std::string>> ListDir(const std::string& dir, std::string_view suffix);
// Owner-only permission check for tests and diagnostics: the mode bits on POSIX, 0600 on Windows.
int FileMode(const std::string& path);

// What WriteProtectedFile and HoldCoreFile return: on Windows the open handle that keeps the file
// where it is; on POSIX nothing (the file's folder does that). Dropping it lets the file be
// changed again.
class HeldFile {
 public:
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Cuts the held file to nothing through the hold itself (never by its name), for a program that
  // would otherwise remove a file it found broken and make it anew, which the hold refuses.
  // Nothing is done where nothing is held.
  Result<void> Empty();

 private:
  friend Result<std::unique_ptr<HeldFile>> WriteProtectedFile(const std::string& path,
                                                              std::string_view bytes);
  friend Result<std::unique_ptr<HeldFile>> HoldCoreFile(const std::string& path);
  explicit HeldFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

// The folder for the files of a program the elevated client starts (the core's configuration,
// which no ordinary program may change before the core has read it, and the core's cache, which
// the core opens following links).
// POSIX: dataDir, unless the client runs as root and someone else could change what dataDir
// names (it or a folder above it is another user's, is a link, or a group or others may write in
// it without the sticky bit); then a folder of root's own for this dataDir under /run, which no
// one else may enter. Windows: dataDir, where WriteProtectedFile and HoldCoreFile hold the files.
std::string ProtectedDir(const std::string& dataDir);
// Writes a file for a program the client starts, atomically as WriteFileAtomic does (a link at
// path is replaced, never followed), and keeps ordinary programs from changing, replacing or
// removing it at least until the result is dropped.
// POSIX: the folder is created owner-only if missing, and a root client refuses a folder that
// someone else could change (ProtectedDir gives one that no one can).
// Windows: the written file is opened again sharing only reading, checked to hold the bytes
// (nothing changed it between the write and that open), and kept open in the result: while it
// is, no program can open it for writing, delete or rename it, or rename a folder above it. It is
// made with an access list of its own: the administrators and SYSTEM in full, the user and the
// file's owner only reading.
Result<std::unique_ptr<HeldFile>> WriteProtectedFile(const std::string& path, std::string_view bytes);
// Holds a file that a program the client starts reads and writes itself, opening it by name and
// following whatever link it finds there (the core's cache), so that it stays the file in this
// place for as long as the result is kept.
// POSIX: nothing is done (ProtectedDir gives a folder no one else can change).
// Windows: a link (or other reparse point), anything that is not a plain file, or a file that has
// other names too (a hard link) at path is removed, the entry itself and never what it points
// to, and an empty file is made in its place; a missing file is made. A plain file of one name is
// kept with its bytes. The path the open file has is checked to be path, so a folder above that
// leads elsewhere is refused and nothing is made there. The file is kept open for reading,
// sharing reading and writing but not deleting: while it is, any program may still open it to
// read and write it, lock it, grow or cut it, but none can delete or rename it, put another file
// in its place, or rename a folder above it.
Result<std::unique_ptr<HeldFile>> HoldCoreFile(const std::string& path);

// A log file written piece by piece by one task and closed by another. Opening creates or empties
// it with owner-only permission; other programs may read it while it is written. A link in its
// place or its folder's is refused, so nothing is ever emptied or written elsewhere.
class OutputFile {
 public:
  static Result<std::unique_ptr<OutputFile>> Create(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes the bytes at once, unbuffered; after Close (or a failed write) it does nothing.
  void Write(std::string_view bytes);
  void Close();

 private:
  explicit OutputFile(intptr_t handle) : handle_(handle) {}
  std::mutex mu_;
  intptr_t handle_;
};

}  // namespace base
