#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/crash_handler.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace {

std::atomic<DWORD> guardedThread{0};  // 0 once the body has returned: no thread is guarded then
const std::function<void(const std::string&)>* crashed = nullptr;

// "module+0xoffset" for a code address.
std::string where(DWORD64 pc) {
  HMODULE module = nullptr;
  wchar_t name[MAX_PATH] = L"?";
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(pc), &module)) {
    GetModuleFileNameW(module, name, MAX_PATH);
  }
  std::string path = U8(name);
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos) path = path.substr(slash + 1);
  char buf[64];
  std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(pc - reinterpret_cast<DWORD64>(module)));
  return path + buf;
}

// The faulting thread's frames, unwound from the exception's context.
std::string stackFrom(CONTEXT context) {
  std::string out;
  for (int i = 0; i < 64 && context.Rip != 0; ++i) {
    out += where(context.Rip) + "\n";
    DWORD64 base = 0;
    RUNTIME_FUNCTION* fn = RtlLookupFunctionEntry(context.Rip, &base, nullptr);
    if (fn == nullptr) {
      // A leaf function: its return address is on top of the stack.
      context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
      context.Rsp += 8;
      continue;
    }
    void* handlerData = nullptr;
    DWORD64 frame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, context.Rip, fn, &context, &handlerData, &frame, nullptr);
  }
  return out;
}

std::string currentStack() {
  CONTEXT c = {};
  RtlCaptureContext(&c);
  return stackFrom(c);
}

// The work after a crash (forming the text, queuing the report, stopping the core) runs on a
// thread prepared before the guarded body starts: a fault that broke the heap or a lock could
// hang it, and on the faulting thread nothing would then end the process and its job, and the
// core would live on. The faulting thread waits for that thread at most kCrashWorkLimit and ends
// the process with status 2 whatever happened. When the body returns, the thread is woken with
// nothing to do and joined.
constexpr DWORD kCrashWorkLimit = 10000;

struct CrashWork {
  HANDLE start = nullptr;  // set by the faulting thread once the fields below are filled
  HANDLE done = nullptr;
  EXCEPTION_POINTERS* exception = nullptr;  // a fault; null for a C++ exception
  std::string text;                         // a C++ exception's text, formed on its own thread
  bool returned = false;                    // the body returned: there is nothing to do
};

CrashWork* work = nullptr;

DWORD WINAPI crashWorker(void*) {
  WaitForSingleObject(work->start, INFINITE);
  if (work->returned) return 0;
  std::string text = work->text;
  if (work->exception != nullptr) {
    const EXCEPTION_POINTERS* ep = work->exception;
    char head[128];
    std::snprintf(head, sizeof head, "launcher panic: exception 0x%08lx at %s\n", ep->ExceptionRecord->ExceptionCode,
                  where(reinterpret_cast<DWORD64>(ep->ExceptionRecord->ExceptionAddress)).c_str());
    text = head + stackFrom(*ep->ContextRecord);
  }
  (*crashed)(text);
  std::fflush(nullptr);
  SetEvent(work->done);
  return 0;
}

[[noreturn]] void finish(EXCEPTION_POINTERS* exception, std::string text) {
  if (work != nullptr) {
    work->exception = exception;
    work->text = std::move(text);
    SetEvent(work->start);
    WaitForSingleObject(work->done, kCrashWorkLimit);
  } else {
    (*crashed)(text);  // no prepared thread: the work is done here, as well as it can be
    std::fflush(nullptr);
  }
  TerminateProcess(GetCurrentProcess(), 2);
  std::_Exit(2);
}

LONG WINAPI onException(EXCEPTION_POINTERS* ep) {
  if (GetCurrentThreadId() != guardedThread) return EXCEPTION_CONTINUE_SEARCH;
  finish(ep, "");
}

}  // namespace

int RunGuarded(const std::function<int()>& body, const std::function<void(const std::string&)>& onCrash) {
  crashed = &onCrash;
  guardedThread = GetCurrentThreadId();
  auto* prepared = new CrashWork();  // never freed: the process may end through it
  prepared->start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  prepared->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE worker = nullptr;
  if (prepared->start != nullptr && prepared->done != nullptr) {
    work = prepared;
    worker = CreateThread(nullptr, 0, crashWorker, nullptr, 0, nullptr);
    if (worker == nullptr) work = nullptr;
  }
  SetUnhandledExceptionFilter(onException);
  int result;
  try {
    result = body();
  } catch (const std::exception& e) {
    finish(nullptr, std::string("launcher panic: ") + e.what() + "\n" + currentStack());
  } catch (...) {
    finish(nullptr, "launcher panic: unknown exception\n" + currentStack());
  }
  // From here on a fault of this thread is not the handler's.
  guardedThread = 0;
  if (worker != nullptr) {
    work->returned = true;
    SetEvent(work->start);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
  }
  return result;
}

}  // namespace platform
