#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/rand.h"
#include "base/retry.h"
#include "platform/win32/wstr.h"

namespace base {

using platform::U8;
using platform::W;

namespace {

// The atomic replace's tries when the target is held open by another program for a moment.
constexpr BriefRetry kReplaceRetry{.attempts = 20, .pause = std::chrono::milliseconds(50)};

std::string sysError(const std::string& op, const std::string& path, DWORD err) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = text ? U8(text) : "error " + std::to_string(err);
  if (text) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
  return op + " " + path + ": " + msg;
}

ErrorKind kindOf(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound
                                                                     : ErrorKind::IO;
}

std::unexpected<Error> linkRefused(const std::string& op, const std::string& path) {
  return Fail(ErrorKind::IO, op + " " + path + ": a link stands there; not followed");
}

// The folder that holds path must not be a junction or link: a file created or opened inside it
// would land wherever it points.
bool folderIsLink(const std::string& path) {
  const std::string dir = DirName(path);
  return !dir.empty() && IsLink(dir);
}

// Whether an open handle is the reparse point itself (opened with FILE_FLAG_OPEN_REPARSE_POINT).
bool handleIsLink(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

bool IsLink(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(W(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  const std::wstring wide = W(path);
  std::wstring full(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      return U8(full);
    }
    full.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

namespace {

// Reads an open file from where it stands to its end.
Result<std::string> readAll(HANDLE h, const std::string& path) {
  std::string out;
  char buf[65536];
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      const DWORD err = GetLastError();
      return Fail(ErrorKind::IO, sysError("read", path, err));
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

Result<std::string> readFile(const std::string& path, DWORD extraFlags) {
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | extraFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return Fail(kindOf(err), sysError("open", path, err));
  }
  if ((extraFlags & FILE_FLAG_OPEN_REPARSE_POINT) != 0 && handleIsLink(h)) {
    CloseHandle(h);
    return linkRefused("open", path);
  }
  auto bytes = readAll(h, path);
  CloseHandle(h);
  return bytes;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return readFile(path, 0); }

namespace {

unsigned long long fileSize(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// Reads an open file whose size was within maxBytes when asked, and closes it; a file that grew
// past the bound meanwhile is an error.
Result<std::string> readWithin(HANDLE h, const std::string& path, size_t maxBytes) {
  auto bytes = readAll(h, path);
  CloseHandle(h);
  if (bytes && bytes->size() > maxBytes) {
    return Fail(ErrorKind::IO, "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
  }
  return bytes;
}

}  // namespace

Result<std::string> ReadOwnFile(const std::string& path, size_t maxBytes) {
  if (folderIsLink(path)) return linkRefused("open", DirName(path));
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return Fail(kindOf(err), sysError("open", path, err));
  }
  auto refuse = [&](const std::string& why) -> Result<std::string> {
    CloseHandle(h);
    return Fail(ErrorKind::IO, "open " + path + ": " + why + "; not read");
  };
  // One question answers all: a pipe or a device has no such information, and the handle stays
  // open as briefly as it can (while it is, nobody can put another file at the name).
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return refuse("not a regular file");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    return linkRefused("open", path);
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return refuse("not a regular file");
  }
  // Another name of the same file may be one the user could never read.
  if (info.nNumberOfLinks != 1) return refuse("the file has other names");
  if (fileSize(info) > maxBytes) return refuse("larger than " + std::to_string(maxBytes) + " bytes");
  return readWithin(h, path, maxBytes);
}

Result<std::string> ReadUserFile(const std::string& path, size_t maxBytes) {
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return Fail(kindOf(err), sysError("open", path, err));
  }
  auto refuse = [&](const std::string& why) -> Result<std::string> {
    CloseHandle(h);
    return Fail(ErrorKind::IO, "open " + path + ": " + why + "; not read");
  };
  // A pipe, a console or another device is no file to read an import from.
  if (GetFileType(h) != FILE_TYPE_DISK) return refuse("not a regular file");
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refuse("not a regular file");
  }
  if (fileSize(info) > maxBytes) return refuse("larger than " + std::to_string(maxBytes) + " bytes");
  return readWithin(h, path, maxBytes);
}

namespace {

// WriteFileAtomic, with the temporary file made with the given security (nullptr: inherited), which
// the rename keeps.
Result<void> writeAtomic(const std::string& path, std::string_view bytes, SECURITY_ATTRIBUTES* security) {
  if (folderIsLink(path)) return linkRefused("write", DirName(path));
  const std::string tmp = path + ".tmp-" + RandHex(4);
  const std::wstring wtmp = W(tmp);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return Fail(kindOf(err), sysError("open", tmp, err));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    if (!::WriteFile(h, bytes.data() + done, chunk, &put, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      DeleteFileW(wtmp.c_str());
      return Fail(ErrorKind::IO, sysError("write", tmp, err));
    }
    done += put;
  }
  if (!FlushFileBuffers(h)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return Fail(ErrorKind::IO, sysError("write", tmp, err));
  }
  CloseHandle(h);
  // A scanner or an indexer that has the target open for a moment makes the replace fail with a
  // sharing or access error; it is tried again over about a second. Other errors are final.
  bool moved = false;
  DWORD err = 0;
  (void)RetryBriefly(
      [&] {
        moved =
            MoveFileExW(wtmp.c_str(), W(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        err = moved ? 0 : GetLastError();
        return moved ||
               (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED && err != ERROR_LOCK_VIOLATION);
      },
      kReplaceRetry);
  if (!moved) {
    DeleteFileW(wtmp.c_str());
    return Fail(ErrorKind::IO, sysError("rename", path, err));
  }
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes) {
  return writeAtomic(path, bytes, nullptr);
}

namespace {

// The user of the process's token as a SID string ("" when it cannot be had). An elevated run
// shares it with the user's ordinary programs.
std::wstring tokenUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  wchar_t* sid = nullptr;
  const bool have = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
                    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid);
  CloseHandle(token);
  if (!have) return L"";
  std::wstring out(sid);
  LocalFree(sid);
  return out;
}

// The user's, the administrators' and SYSTEM's full control and nothing else, passed on to
// everything inside, and no entry inherited from above: the elevated client's folder is then
// out of reach of other users. The user is the token's, which an elevated run shares with the
// user's ordinary programs. False when the list cannot be set; the folder stays as it was.
bool makePrivate(const std::wstring& path) {
  const std::wstring user = tokenUserSid();
  if (user.empty()) return false;
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  bool ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present;
  ok = ok && SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(sd);
  return ok;
}

Result<void> makeDirs(const std::string& path) {
  if (path.empty()) return {};
  const std::wstring wpath = W(path);
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return linkRefused("mkdir", path);
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(ErrorKind::IO, "mkdir " + path + ": not a directory");
  }
  const std::string parent = DirName(path);
  // A drive root ("C:") has no parent to create.
  if (!parent.empty() && parent != path && !(parent.size() == 2 && parent[1] == ':')) {
    auto made = makeDirs(parent);
    if (!made) return made;
  }
  if (!CreateDirectoryW(wpath.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    const DWORD err = GetLastError();
    return Fail(ErrorKind::IO, sysError("mkdir", path, err));
  }
  return {};
}

}  // namespace

// The folder asked for is made private whether it was just created or was there already, so a
// data folder that inherited wider rights is repaired at every start. A failure to set its list
// is not an error: the folder is usable all the same.
Result<void> MakeDirs(const std::string& path) {
  auto made = makeDirs(path);
  if (made && !path.empty()) (void)makePrivate(W(path));
  return made;
}

std::string ProtectedDir(const std::string& dataDir) { return dataDir; }

// The data folder is the user's, and so is everything in it: whatever list a file there has, the
// user's ordinary programs may delete or rename it through the folder, and put another in its
// place. What keeps the file as written is the open handle: while it shares nothing but reading,
// no program opens the file to write, delete or rename it, and the system renames no folder that
// holds an open file. Its list (the administrators and SYSTEM in full, the user and the owner,
// whoever that is, only reading) keeps the file from being changed where it stands even before
// the handle is taken and after it is dropped.
Result<std::unique_ptr<HeldFile>> WriteProtectedFile(const std::string& path, std::string_view bytes) {
  const std::wstring user = tokenUserSid();
  const std::wstring sddl = L"D:P(A;;FA;;;BA)(A;;FA;;;SY)" +
                            (user.empty() ? L"" : L"(A;;FR;;;" + user + L")") + L"(A;;FR;;;S-1-3-4)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    const DWORD err = GetLastError();
    return Fail(ErrorKind::IO, sysError("write", path, err));
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  auto written = writeAtomic(path, bytes, &security);
  LocalFree(sd);
  if (!written) return std::unexpected(written.error());
  // Shared for reading only, as the core opens it for reading with writing shared.
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return Fail(kindOf(err), sysError("open", path, err));
  }
  if (handleIsLink(h)) {
    CloseHandle(h);
    return linkRefused("open", path);
  }
  // Between the rename and the open another program may have put a file of its own there.
  auto held = readAll(h, path);
  if (!held || *held != bytes) {
    CloseHandle(h);
    if (!held) return std::unexpected(held.error());
    return Fail(ErrorKind::IO, "write " + path + ": another program changed it before it could be held");
  }
  return std::unique_ptr<HeldFile>(new HeldFile(reinterpret_cast<intptr_t>(h)));
}

namespace {

// The path the system gives an open file or folder now, without the "\\?\" it puts first ("\\?\UNC\"
// becomes "\\"), and always ending in a separator for a folder; "" when it cannot be had.
std::wstring finalPath(HANDLE h, bool folder) {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return L"";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);  // n counts the terminating null when the buffer was too small
  }
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buf = L"\\" + buf.substr(7);
  } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
    buf = buf.substr(4);
  }
  if (folder && !buf.empty() && buf.back() != L'\\') buf += L'\\';
  return buf;
}

// A path with every short (8.3) name in it made long, as final paths have them; the path as it was
// when the system cannot say.
std::wstring longName(const std::wstring& path) {
  const DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (size == 0) return path;
  std::wstring out(size, L'\0');
  const DWORD n = GetLongPathNameW(path.c_str(), out.data(), size);
  if (n == 0 || n >= size) return path;
  out.resize(n);
  return out;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  return !a.empty() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                            static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// What makes a file the core may be pointed at: a plain file with no other name.
bool plainFile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         info.nNumberOfLinks == 1;
}

}  // namespace

namespace {

// The folder's owner is the token's user, the administrators or SYSTEM; true as well where the
// system keeps no owners (Wine), since there is nothing to go by.
bool ownOwner(HANDLE folder) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
          ERROR_SUCCESS ||
      owner == nullptr) {
    return true;
  }
  wchar_t* text = nullptr;
  bool ok = true;
  if (ConvertSidToStringSidW(owner, &text)) {
    const std::wstring sid(text);
    LocalFree(text);
    ok = sid == tokenUserSid() || sid == L"S-1-5-32-544" || sid == L"S-1-5-18";
  }
  LocalFree(sd);
  return ok;
}

// Folders held open for the life of the process (PinFolder), by their path as given. Never
// destroyed: tasks may still write while the process ends, and the handles end with it.
struct Pins {
  std::mutex mu;
  std::vector<std::pair<std::string, HANDLE>> folders;
};
Pins& pins() {
  static Pins* p = new Pins;
  return *p;
}

}  // namespace

// The folder is held open sharing reading and writing but no deletion, for as long as the
// process runs: the system then renames, moves or removes neither it nor any folder above it, so
// nothing can be put in its place, and every later operation by its path reaches this folder. It
// is taken only where its path leads straight to it (no link, junction or mount point on the
// way, which the system's final path for the handle would show) and where its owner is the user,
// the administrators or SYSTEM. The handle reads, so that its sharing counts at all: a handle
// without access to the data takes no part in the checks of sharing.
Result<void> PinFolder(const std::string& dir) {
  std::lock_guard lock(pins().mu);
  for (const auto& [path, h] : pins().folders) {
    if (path == dir) return {};
  }
  std::wstring want = longName(W(AbsolutePath(dir)));
  if (!want.empty() && want.back() != L'\\') want += L'\\';
  HANDLE h = CreateFileW(want.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return Fail(kindOf(err), sysError("open", dir, err));
  }
  if (handleIsLink(h)) {
    CloseHandle(h);
    return linkRefused("open", dir);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    return Fail(ErrorKind::IO, "open " + dir + ": not a folder");
  }
  const std::wstring at = finalPath(h, true);
  if (!samePath(at, want)) {
    CloseHandle(h);
    return Fail(ErrorKind::IO, "open " + dir + ": the folder's path leads elsewhere (" +
                                   (at.empty() ? std::string("unknown") : U8(at)) + "); not followed");
  }
  if (!ownOwner(h)) {
    CloseHandle(h);
    return Fail(ErrorKind::IO, "open " + dir + ": the folder is someone else's");
  }
  pins().folders.emplace_back(dir, h);
  return {};
}

// The core opens its cache by name and follows what it finds: a link there, a hard link to
// another file or a folder above that leads elsewhere would have the elevated core make or write
// a file of someone else's choosing. Only a plain file of one name in the folder asked for is
// kept; anything else at that name goes (the entry, never what it leads to) for an empty file.
// The folder is held open while that is done, sharing no deletion: neither it nor a folder above
// can be renamed or replaced, so where it was checked to lead is where everything is made.
// The hold itself has reading and nothing more: a handle with no access to the data takes no
// part in the checks of sharing, and writing or deleting in it would keep the core out.
Result<std::unique_ptr<HeldFile>> HoldCoreFile(const std::string& path) {
  const std::wstring full = W(AbsolutePath(path));
  const size_t cut = full.find_last_of(L'\\');
  if (cut == std::wstring::npos || cut + 1 == full.size()) {
    return Fail(ErrorKind::IO, "hold " + path + ": not a file's path");
  }
  const std::wstring dir = longName(full.substr(0, cut + 1));
  const std::wstring want = dir + full.substr(cut + 1);
  const DWORD shareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD entry = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  auto failed = [&](const std::string& op) {
    const DWORD err = GetLastError();
    return Fail(kindOf(err), sysError(op, path, err));
  };
  auto elsewhere = [&](const std::wstring& found) {
    return Fail(ErrorKind::IO, "hold " + path + ": its folder leads elsewhere (" +
                                   (found.empty() ? std::string("unknown") : U8(found)) + "); not followed");
  };

  HANDLE folder = CreateFileW(dir.c_str(), GENERIC_READ, shareRW, nullptr, OPEN_EXISTING, entry, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return failed("hold");
  const std::wstring folderAt = finalPath(folder, true);
  if (handleIsLink(folder) || !samePath(folderAt, dir)) {
    CloseHandle(folder);
    return elsewhere(folderAt);
  }
  struct CloseFolder {
    HANDLE h;
    ~CloseFolder() { CloseHandle(h); }
  } closeFolder{folder};

  HANDLE h = CreateFileW(want.c_str(), GENERIC_READ, shareRW, nullptr, OPEN_EXISTING, entry, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) return failed("hold");
  if (h != INVALID_HANDLE_VALUE && !plainFile(h)) {
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    HANDLE gone =
        CreateFileW(want.c_str(), DELETE, shareRW | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, entry, nullptr);
    if (gone == INVALID_HANDLE_VALUE) return failed("hold: remove what stands at");
    FILE_DISPOSITION_INFO del{TRUE};
    const BOOL removed = SetFileInformationByHandle(gone, FileDispositionInfo, &del, sizeof del);
    const DWORD err = GetLastError();
    CloseHandle(gone);
    if (!removed) return Fail(ErrorKind::IO, sysError("hold: remove what stands at", path, err));
  }
  if (h == INVALID_HANDLE_VALUE) {
    // Made new, never opened: whatever another program put there meanwhile fails this.
    h = CreateFileW(want.c_str(), GENERIC_READ, shareRW, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed("hold: create");
  }
  const std::wstring at = finalPath(h, false);
  if (!samePath(at, want)) {
    CloseHandle(h);
    return elsewhere(at);
  }
  return std::unique_ptr<HeldFile>(new HeldFile(reinterpret_cast<intptr_t>(h)));
}

HeldFile::~HeldFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<void> HeldFile::Empty() {
  if (handle_ == -1) return {};
  // Opened again from the held handle, not by name: it is this very file that is cut.
  HANDLE w = ReOpenFile(reinterpret_cast<HANDLE>(handle_), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  if (w == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return Fail(kindOf(err), sysError("empty", "the held file", err));
  }
  FILE_END_OF_FILE_INFO end{};
  const bool ok = SetFileInformationByHandle(w, FileEndOfFileInfo, &end, sizeof end);
  const DWORD err = ok ? 0 : GetLastError();
  CloseHandle(w);
  if (!ok) return Fail(kindOf(err), sysError("empty", "the held file", err));
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (!DeleteFileW(W(path).c_str())) {
    const DWORD err = GetLastError();
    return Fail(kindOf(err), sysError("remove", path, err));
  }
  return {};
}

bool FileExists(const std::string& path) {
  return GetFileAttributesW(W(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::vector<std::string>> ListDir(const std::string& dir, std::string_view suffix) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(W(JoinPath(dir, "*")).c_str(), &fd);
  std::vector<std::string> names;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return names;
    return Fail(kindOf(err), sysError("open", dir, err));
  }
  do {
    const std::string name = U8(fd.cFileName);
    if (name == "." || name == "..") continue;
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name);
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

int FileMode(const std::string& path) { return FileExists(path) ? 0600 : -1; }

}  // namespace base

namespace base {

Result<std::unique_ptr<OutputFile>> OutputFile::Create(const std::string& path) {
  if (folderIsLink(path)) return linkRefused("open", DirName(path));
  // Shared for reading and writing, so an editor can open the log while the core writes it.
  // Opened as a reparse point itself when it is one (CREATE_ALWAYS would follow it), then
  // refused; an ordinary file is emptied here instead.
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return Fail(kindOf(err), sysError("open", path, err));
  }
  if (handleIsLink(h)) {
    CloseHandle(h);
    return linkRefused("open", path);
  }
  if (!SetEndOfFile(h)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return Fail(ErrorKind::IO, sysError("open", path, err));
  }
  return std::unique_ptr<OutputFile>(new OutputFile(reinterpret_cast<intptr_t>(h)));
}

OutputFile::~OutputFile() { Close(); }

void OutputFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  size_t done = 0;
  while (handle_ != -1 && done < bytes.size()) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data() + done, chunk, &put, nullptr) || put == 0) {
      CloseHandle(reinterpret_cast<HANDLE>(handle_));
      handle_ = -1;
      return;
    }
    done += put;
  }
}

void OutputFile::Close() {
  std::lock_guard lock(mu_);
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

}  // namespace base
