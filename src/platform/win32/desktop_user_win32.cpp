#include <windows.h>

#include <vector>

#include "platform/desktop_user.h"

namespace platform {

namespace {

// The user of a token, copied out; empty when it cannot be read.
std::vector<BYTE> tokenUser(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

std::vector<BYTE> processUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> user = tokenUser(token);
  CloseHandle(token);
  return user;
}

}  // namespace

// The desktop's user is the user of the process that owns the shell window (Explorer, started
// at log-on with the account's own token). Any step that fails means "cannot tell": the client
// then runs, as it always did.
bool RunsAsDesktopUser() {
  const HWND shell = GetShellWindow();
  DWORD pid = 0;
  if (shell == nullptr || GetWindowThreadProcessId(shell, &pid) == 0 || pid == 0) return true;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return true;
  const std::vector<BYTE> desktop = processUser(process);
  CloseHandle(process);
  const std::vector<BYTE> own = processUser(GetCurrentProcess());
  if (desktop.empty() || own.empty()) return true;
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(desktop.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(own.data())->User.Sid) != FALSE;
}

}  // namespace platform
