#include <windows.h>
// Needs the types of windows.h.
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/cmdline.h"
#include "platform/win32/wstr.h"
#include "support/process.h"

namespace testing_support {

namespace {

using platform::W;

// Variable names are case-insensitive on Windows, so an override replaces any spelling.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

std::wstring envBlock(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::wstring, std::wstring, NoCase> vars;
  wchar_t* env = GetEnvironmentStringsW();
  for (wchar_t* p = env; *p; p += wcslen(p) + 1) {
    std::wstring kv = p;
    const size_t eq = kv.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : overrides) {
    if (v) vars[W(k)] = W(*v);
    else vars.erase(W(k));
  }
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += k + L"=" + v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A process is attached to one console at a time, and Interrupt moves this one between consoles:
// two interrupts, or an interrupt and a launch, never overlap.
std::mutex& consoleMu() {
  static std::mutex mu;
  return mu;
}

// While it sends a Ctrl-C to a child's console this process is attached to that console too, so
// the event reaches it as well, on a thread of its own that may run after it has detached again.
// A handler (unlike the ignore flag, which children inherit) keeps that from ending the test
// process. It stays installed for the rest of the process's life, so from then on a Ctrl-C at the
// test's own console no longer ends it either.
BOOL WINAPI swallowCtrlC(DWORD type) { return type == CTRL_C_EVENT ? TRUE : FALSE; }

// Sends Ctrl-C to every process on the console of the process `pid` (each child starts with a
// console of its own), as a user pressing Ctrl-C there would. Wine delivers no Ctrl-Break, and a
// child in a process group of its own ignores Ctrl-C, so the child's whole console is the target
// that works under both Wine and Windows.
void interruptConsoleOf(DWORD pid) {
  static const BOOL handlerInstalled = SetConsoleCtrlHandler(swallowCtrlC, TRUE);
  (void)handlerInstalled;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  const bool hadConsole = FreeConsole();
  if (AttachConsole(pid)) {
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
  }
  if (hadConsole) AttachConsole(ATTACH_PARENT_PROCESS);
  // Attaching may have replaced the standard handles; the test's own output keeps its pipes.
  SetStdHandle(STD_INPUT_HANDLE, in);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, err);
}

class WinChild : public Child {
 public:
  WinChild(PROCESS_INFORMATION pi, HANDLE in, HANDLE out, HANDLE err, const RunSpec& req)
      : pi_(pi), in_(in), timeoutMs_(req.timeoutMs) {
    outThread_ = std::thread([this, out] { drain(out, out_); });
    errThread_ = std::thread([this, err] { drain(err, err_); });
    Write(req.input);
    if (!req.keepInputOpen) CloseInput();
  }
  bool Write(const std::string& text) override {
    std::lock_guard lock(inMu_);
    size_t done = 0;
    while (in_ != nullptr && done < text.size()) {
      DWORD put = 0;
      if (!WriteFile(in_, text.data() + done, static_cast<DWORD>(text.size() - done), &put, nullptr)) return false;
      done += put;
    }
    return in_ != nullptr;
  }
  void CloseInput() override {
    std::lock_guard lock(inMu_);
    if (in_ != nullptr) CloseHandle(in_);
    in_ = nullptr;
  }
  std::string Output() const override {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Errors() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  ~WinChild() override {
    if (!waited_) {
      TerminateProcess(pi_.hProcess, 1);
      Wait();
    }
  }
  void Terminate() override {
    if (!waited_) TerminateProcess(pi_.hProcess, 1);
  }
  void Kill() override { Terminate(); }
  void Interrupt() override {
    if (waited_) return;
    std::lock_guard lock(consoleMu());
    interruptConsoleOf(pi_.dwProcessId);
  }
  int Pid() const override { return static_cast<int>(pi_.dwProcessId); }

  RunResult Wait() override {
    if (waited_) return RunResult{};
    if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(timeoutMs_)) == WAIT_TIMEOUT) {
      result_.timedOut = true;
      TerminateProcess(pi_.hProcess, 1);
      WaitForSingleObject(pi_.hProcess, INFINITE);
    }
    CloseInput();
    endDrains();
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    result_.status = result_.timedOut ? -1 : static_cast<int>(code);
    result_.out = Output();
    result_.err = Errors();
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
    waited_ = true;
    return result_;
  }

 private:
  void drain(HANDLE h, std::string& sink) {
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    {
      std::lock_guard lock(mu_);
      drainThreads_.push_back(self);
    }
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard lock(mu_);
      sink.append(buf, got);
    }
    CloseHandle(h);
    std::lock_guard lock(mu_);
    ++drainsEnded_;
    drained_.notify_all();
  }

  // The output ends when every holder of the pipes' write ends has closed them. Under Wine a
  // program started with a console of its own starts a console host that inherits its handles,
  // and a program killed while that host starts up leaves it running with them; once the program
  // itself has ended, its output is given a few seconds and then cut off.
  void endDrains() {
    std::unique_lock lock(mu_);
    for (int attempt = 0; !drained_.wait_for(lock, attempt == 0 ? std::chrono::milliseconds(3000)
                                                                 : std::chrono::milliseconds(100),
                                             [&] { return drainsEnded_ == 2; });
         ++attempt) {
      for (HANDLE t : drainThreads_) CancelSynchronousIo(t);
    }
    lock.unlock();
    outThread_.join();
    errThread_.join();
    for (HANDLE t : drainThreads_) CloseHandle(t);
    drainThreads_.clear();
  }
  PROCESS_INFORMATION pi_;
  std::mutex inMu_;
  HANDLE in_;
  int timeoutMs_;
  mutable std::mutex mu_;
  std::string out_, err_;
  RunResult result_;
  std::thread outThread_, errThread_;
  std::condition_variable drained_;
  int drainsEnded_ = 0;                // guarded by mu_
  std::vector<HANDLE> drainThreads_;  // guarded by mu_
  bool waited_ = false;
};

}  // namespace

std::unique_ptr<Child> Start(const RunSpec& req) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inR, inW, outR, outW, errR, errW;
  if (!CreatePipe(&inR, &inW, &sa, 0) || !CreatePipe(&outR, &outW, &sa, 0) ||
      !CreatePipe(&errR, &errW, &sa, 0)) {
    return nullptr;
  }
  SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd;
  for (const auto& a : req.argv) {
    if (!cmd.empty()) cmd += L' ';
    cmd += platform::QuoteArg(W(a));
  }
  std::wstring env = envBlock(req.env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inR;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  const std::wstring app = W(req.argv.at(0));
  // CREATE_NO_WINDOW gives the child a console of its own, without a window, which Interrupt
  // attaches to; DETACHED_PROCESS gives it none.
  const DWORD console = req.withoutConsole ? DETACHED_PROCESS : CREATE_NO_WINDOW;
  BOOL ok = FALSE;
  // Under Wine, creating a process has failed once among many kill trials, for a reason not
  // known yet: it is tried again, and every failure is printed with its error.
  for (int attempt = 1; attempt <= 3 && !ok; ++attempt) {
    std::unique_lock consoleLock(consoleMu());
    ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | console,
                        env.data(), nullptr, &si, &pi);
    const DWORD err = GetLastError();
    consoleLock.unlock();
    if (!ok) {
      std::fprintf(stderr, "starting %s failed (attempt %d): Windows error %lu\n", req.argv.at(0).c_str(), attempt,
                   static_cast<unsigned long>(err));
      if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  CloseHandle(inR);
  CloseHandle(outW);
  CloseHandle(errW);
  if (!ok) {
    CloseHandle(inW);
    CloseHandle(outR);
    CloseHandle(errR);
    return nullptr;
  }
  return std::make_unique<WinChild>(pi, inW, outR, errR, req);
}

}  // namespace testing_support

namespace testing_support {

bool ProcessAlive(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

void KillProcess(int pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}

std::vector<ProcessEntry> ProcessesStartedBy(int pid) {
  std::vector<ProcessEntry> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (static_cast<int>(e.th32ParentProcessID) == pid && ProcessAlive(static_cast<int>(e.th32ProcessID))) {
      out.push_back({static_cast<int>(e.th32ProcessID), platform::U8(e.szExeFile)});
    }
  }
  CloseHandle(snap);
  return out;
}

}  // namespace testing_support
