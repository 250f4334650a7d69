#include <windows.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/process.h"
#include "platform/win32/cmdline.h"
#include "platform/win32/job.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace {

std::string sysText(DWORD err) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0,
                 nullptr);
  std::string msg = text ? U8(text) : "error " + std::to_string(err);
  if (text) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.' || msg.back() == ' ')) {
    msg.pop_back();
  }
  return msg;
}

std::vector<std::wstring> wide(const std::vector<std::string>& args) {
  std::vector<std::wstring> out;
  for (const std::string& a : args) out.push_back(W(a));
  return out;
}

// Only the handles listed are inherited, whatever else the client holds as inheritable; with a
// job, the process is created inside it.
class AttributeList {
 public:
  AttributeList(std::vector<HANDLE> handles, HANDLE job) : handles_(std::move(handles)), job_(job) {
    const DWORD count = job_ != nullptr ? 2 : 1;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) return;
    initialised_ = true;
    ok_ = UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr) &&
          (job_ == nullptr || UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_,
                                                        sizeof job_, nullptr, nullptr));
  }
  ~AttributeList() {
    if (initialised_) DeleteProcThreadAttributeList(list_);
  }
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  HANDLE job_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialised_ = false;
  bool ok_ = false;
};

// Asks a core to end as an interrupt would: CTRL_BREAK_EVENT to its process group (it was made
// the leader of one), on the console it has although it shows no window. A process signals only
// on a console it is attached to, so the client attaches to the core's for the moment, ignoring
// the event itself meanwhile, and detaches again. A client that has a console of its own (a
// console build) cannot attach to another one and answers false, as does a core already gone and
// a system that cannot send the event (Wine 8 answers ERROR_INVALID_HANDLE after the attach).
BOOL WINAPI ignoreInterrupts(DWORD event) { return event == CTRL_BREAK_EVENT || event == CTRL_C_EVENT; }

bool sendCtrlBreak(DWORD pid) {
  // Attaching is the process's, not the thread's: one signal at a time.
  static std::mutex consoleMu;
  std::lock_guard lock(consoleMu);
  if (GetConsoleWindow() != nullptr || !AttachConsole(pid)) return false;
  SetConsoleCtrlHandler(ignoreInterrupts, TRUE);
  const bool sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) != 0;
  FreeConsole();
  // The event goes to the core's group only, never to the client; ignoring it was a precaution,
  // and detached from the console there is nothing left to deliver.
  SetConsoleCtrlHandler(ignoreInterrupts, FALSE);
  return sent;
}

class WinProcess final : public Process {
 public:
  WinProcess(HANDLE process, DWORD pid, HANDLE out) : process_(process), pid_(pid), out_(out) {}
  ~WinProcess() override {
    CloseHandle(out_);
    CloseHandle(process_);
  }

  int Pid() const override { return static_cast<int>(pid_); }

  long ReadOutput(char* buf, size_t len) override {
    DWORD got = 0;
    if (!ReadFile(out_, buf, static_cast<DWORD>(len), &got, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(got);
  }

  ExitStatus Wait() override {
    WaitForSingleObject(process_, INFINITE);
    // Whatever the core started is in the job with it; at most one core is registered at a time,
    // so everything left in the job is its leftovers.
    if (HANDLE job = ClientJob()) TerminateJobObject(job, 1);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    ExitStatus st;
    st.code = code;
    return st;
  }

  // The core then closes its cache file and takes its routes and adapter down in order; the
  // caller kills it when it has not ended after its grace.
  void Terminate() override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
    }
    if (!sendCtrlBreak(pid_)) Kill();
  }
  void Kill() override {
    std::lock_guard lock(mu_);
    if (!ended_) TerminateProcess(process_, 1);
  }

 private:
  HANDLE process_;
  DWORD pid_;
  HANDLE out_;
  std::mutex mu_;
  bool ended_ = false;
};

// "C:\…" or "\\server\…"; not "C:name", "\name" or a bare name.
bool isFullPath(const std::wstring& p) {
  const bool drive = p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/');
  const bool unc = p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/');
  return drive || unc;
}

// Starts a program hidden, without a console window, inheriting exactly the handles given as
// its standard handles (none when they are null), inside job when one is given.
base::Result<PROCESS_INFORMATION> create(const std::string& program, const std::vector<std::string>& args,
                                         HANDLE in, HANDLE out, DWORD extraFlags,
                                         HANDLE job = nullptr) {
  const std::wstring wprogram = W(program);
  // A name that is not a full path would be completed from the current folder.
  if (!isFullPath(wprogram)) return base::Fail(base::ErrorKind::NotFound, "start " + program + ": not a full path");
  std::wstring cmdline = BuildCommandLine(wprogram, wide(args));
  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  std::unique_ptr<AttributeList> attributes;
  // Normal priority whatever the client's own: a client started below normal (as a scheduled
  // task is by default) would otherwise hand its class on to the core.
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS | extraFlags;
  BOOL inherit = FALSE;
  if (in != nullptr) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = out;
    attributes = std::make_unique<AttributeList>(std::vector<HANDLE>{in, out}, job);
    if (!attributes->ok()) {
      return base::Fail(base::ErrorKind::IO, "start " + program + ": " + sysText(GetLastError()));
    }
    si.lpAttributeList = attributes->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  }
  PROCESS_INFORMATION pi = {};
  // Always by the path given: a search would look in the client's folder and the current folder.
  if (!CreateProcessW(wprogram.c_str(), cmdline.data(), nullptr, nullptr, inherit, flags,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    const DWORD err = GetLastError();
    return base::Fail(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? base::ErrorKind::NotFound
                                                                                  : base::ErrorKind::IO,
                      "start " + program + ": " + sysText(err));
  }
  return pi;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (code == 0) return "<nil>";
  if (code < 65536) return "exit status " + std::to_string(code);
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%x", code);
  return std::string("exit status ") + buf;
}

std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless they stand before a quote: then each is doubled, and the
    // quote itself escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out += L'"';
  return out;
}

std::wstring BuildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = QuoteArg(program);
  for (const std::wstring& a : args) {
    line += L' ';
    line += QuoteArg(a);
  }
  return line;
}

// The core runs as the client does: an elevated client's user is the desktop user already.
std::optional<std::string> CoreUserFolder() { return std::nullopt; }
base::Result<std::string> WriteCoreUserFile(const std::string& name, std::string_view) {
  return base::Fail(base::ErrorKind::NotSupported, "write " + name + ": the core runs as the client");
}

base::Result<std::shared_ptr<Process>> LaunchCore(const std::string& program, const std::vector<std::string>& args,
                                                  bool) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    return base::Fail(base::ErrorKind::IO, "pipe: " + sysText(GetLastError()));
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return base::Fail(base::ErrorKind::IO, "open NUL: " + sysText(err));
  }
  // Created inside the job, so a client killed at any moment of the launch takes the core along,
  // and suspended until it is surely in it (a system that ignores the job in the attribute list
  // gets it assigned here): the core never runs outside the job.
  HANDLE job = ClientJob();
  auto pi = create(program, args, null, writeEnd, CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED, job);
  // The client's write end goes at once, so the pipe ends when the core's side has gone.
  CloseHandle(writeEnd);
  CloseHandle(null);
  if (!pi) {
    CloseHandle(readEnd);
    return std::unexpected(pi.error());
  }
  BOOL inJob = FALSE;
  if (job != nullptr && !(IsProcessInJob(pi->hProcess, job, &inJob) && inJob)) {
    AssignProcessToJobObject(job, pi->hProcess);
  }
  ResumeThread(pi->hThread);
  CloseHandle(pi->hThread);
  return std::shared_ptr<Process>(std::make_shared<WinProcess>(pi->hProcess, pi->dwProcessId, readEnd));
}

int RunHidden(const std::string& program, const std::vector<std::string>& args) {
  auto pi = create(program, args, nullptr, nullptr, 0);
  if (!pi) return -1;
  CloseHandle(pi->hThread);
  WaitForSingleObject(pi->hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi->hProcess, &code);
  CloseHandle(pi->hProcess);
  return static_cast<int>(code);
}

base::Result<void> LaunchDetached(const std::string& program, const std::vector<std::string>& args) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::wstring cmdline = BuildCommandLine(W(program), wide(args));
  const std::wstring wprogram = W(program);
  if (!isFullPath(wprogram)) return base::Fail(base::ErrorKind::NotFound, "start " + program + ": not a full path");
  if (!CreateProcessW(wprogram.c_str(), cmdline.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                      nullptr, &si, &pi)) {
    return base::Fail(base::ErrorKind::IO, "start " + program + ": " + sysText(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::string SystemProgram(const std::string& name) {
  wchar_t dir[MAX_PATH];
  const bool windowsFolder = name == "explorer.exe";
  const UINT n = windowsFolder ? GetWindowsDirectoryW(dir, MAX_PATH) : GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  return U8(std::wstring(dir, n)) + "\\" + name;
}

bool OnSearchPath(const std::string& program) {
  wchar_t buf[MAX_PATH];
  return SearchPathW(nullptr, W(program).c_str(), L".exe", MAX_PATH, buf, nullptr) > 0;
}

}  // namespace platform
