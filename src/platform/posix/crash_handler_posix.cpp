#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "platform/crash_handler.h"

namespace platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// What the signal handler hands to the reporting task. The handler only stores these and writes
// one byte to a pipe: everything else (formatting, the report file, stopping the core) runs on
// that task, where it is safe.
std::atomic<long> guardedThread{0};  // 0 once the body has returned: no thread is guarded then
int wake[2] = {-1, -1};
volatile sig_atomic_t faultSignal = 0;
void* volatile faultAddress = nullptr;
void* frames[64];
volatile int frameCount = 0;
const std::function<void(const std::string&)>* crashed = nullptr;

// What the reporting task reads from the pipe: a fault to report, or the body's return.
constexpr char kFault = 1;
constexpr char kReturned = 2;

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
    default: return "unknown signal";
  }
}

std::string stackText(void* const* f, int n) {
  std::string out;
  char** names = backtrace_symbols(f, n);
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

[[noreturn]] void finish(const std::string& text) {
  (*crashed)(text);
  std::fflush(nullptr);
  std::_Exit(2);
}

void onSignal(int sig, siginfo_t* info, void*) {
  if (::syscall(SYS_gettid) != guardedThread) {
    // Another thread's fault is not this handler's to report: it ends the process as it would
    // have without the handler.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  faultSignal = sig;
  faultAddress = info != nullptr ? info->si_addr : nullptr;
  frameCount = ::backtrace(frames, 64);
  const char byte = kFault;
  while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  while (true) ::pause();
}

void reporter() {
  char byte = 0;
  while (::read(wake[0], &byte, 1) < 0 && errno == EINTR) {
  }
  if (byte != kFault) return;  // the body returned
  char head[160];
  std::snprintf(head, sizeof head, "launcher panic: signal %s (address %p)\n", signalName(faultSignal),
                faultAddress);
  finish(head + stackText(frames, frameCount));
}

}  // namespace

int RunGuarded(const std::function<int()>& body, const std::function<void(const std::string&)>& onCrash) {
  crashed = &onCrash;
  // The reporting task is made before the guard is set, as the handler needs it: a fault then
  // either finds it waiting or ends the process as it would have without the handler. It lives
  // until the body returns and is joined then; after a crash the process ends under it.
  std::thread reporting;
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    try {
      reporting = std::thread(reporter);
    } catch (...) {
    }
  }
  if (reporting.joinable()) {
    guardedThread = ::syscall(SYS_gettid);
    void* warm[4];
    ::backtrace(warm, 4);  // loads the unwinder now, not inside the handler
    static std::vector<char> altStack(1 << 16);
    stack_t ss = {};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  }
  int result;
  try {
    result = body();
  } catch (const std::exception& e) {
    void* f[64];
    finish(std::string("launcher panic: ") + e.what() + "\n" + stackText(f, ::backtrace(f, 64)));
  } catch (...) {
    void* f[64];
    finish("launcher panic: unknown exception\n" + stackText(f, ::backtrace(f, 64)));
  }
  if (reporting.joinable()) {
    // From here on a fault of this thread is not the handler's: it ends the process as it would
    // have without it.
    guardedThread = 0;
    const char byte = kReturned;
    while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    reporting.join();
  }
  for (int& fd : wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return result;
}

}  // namespace platform
