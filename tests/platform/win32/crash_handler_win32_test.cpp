// The crash handler's work runs off the faulting thread, within a time limit: a report that hangs
// (a heap or a lock the fault broke) still ends the process with status 2, so its job closes and
// takes the core along.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "platform/crash_handler.h"

namespace {

int faultingBody() {
  // An address no program may touch.
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
  return 0;
}

int throwingBody() { throw std::runtime_error("thrown on the guarded thread"); }

TEST(CrashHandlerDeathTest, WorkThatHangsStillEndsTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int (*body)() : {faultingBody, throwingBody}) {
    EXPECT_EXIT(platform::RunGuarded(body, [](const std::string&) { Sleep(INFINITE); }), testing::ExitedWithCode(2),
                "");
  }
}

TEST(CrashHandlerDeathTest, TheTextReachesTheWorkAndTheStatusIsTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(platform::RunGuarded(faultingBody,
                                   [](const std::string& text) {
                                     std::fprintf(stderr, "%s\n", text.substr(0, text.find('\n')).c_str());
                                   }),
              testing::ExitedWithCode(2), "launcher panic: exception 0xc0000005 at ");
}

}  // namespace
