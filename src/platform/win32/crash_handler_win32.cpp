#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/crash_handler.h"
#include "platform/win32/wstr.h"

namespace platform {

namespace {

DWORD guardedThread = 0;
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

[[noreturn]] void finish(const std::string& text) {
  (*crashed)(text);
  std::fflush(nullptr);
  std::_Exit(2);
}

LONG WINAPI onException(EXCEPTION_POINTERS* ep) {
  if (GetCurrentThreadId() != guardedThread) return EXCEPTION_CONTINUE_SEARCH;
  char head[128];
  std::snprintf(head, sizeof head, "launcher panic: exception 0x%08lx at %s\n", ep->ExceptionRecord->ExceptionCode,
                where(reinterpret_cast<DWORD64>(ep->ExceptionRecord->ExceptionAddress)).c_str());
  finish(head + stackFrom(*ep->ContextRecord));
}

}  // namespace

int RunGuarded(const std::function<int()>& body, const std::function<void(const std::string&)>& onCrash) {
  crashed = &onCrash;
  guardedThread = GetCurrentThreadId();
  SetUnhandledExceptionFilter(onException);
  try {
    return body();
  } catch (const std::exception& e) {
    finish(std::string("launcher panic: ") + e.what() + "\n" + currentStack());
  } catch (...) {
    finish("launcher panic: unknown exception\n" + currentStack());
  }
}

}  // namespace platform
