// Ending the core on Windows: asked first, as an interrupt (CTRL_BREAK_EVENT to its process
// group), so that it shuts down in order; killed only when it cannot be asked.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "platform/containment.h"
#include "platform/process.h"
#include "platform/win32/job.h"
#include "support/sandbox.h"

namespace {

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The real core with the smallest configuration that keeps it running: a local proxy listener.
std::shared_ptr<platform::Process> launchCore(const testing_support::Sandbox& box) {
  box.Write("config.json",
            R"({"log":{"level":"info"},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0}]})");
  auto launched = platform::LaunchCore(
      HALVARN_TEST_SINGBOX, {"run", "-c", box / "config.json", "-D", box.Path(), "--disable-color"});
  EXPECT_TRUE(launched.has_value()) << launched.error().Message();
  return launched ? *launched : nullptr;
}

// Whether the core has written the line it writes once it runs.
bool started(platform::Process& p, std::string& out) {
  char buf[4096];
  const long n = p.ReadOutput(buf, sizeof buf);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  return n <= 0 || out.find("sing-box started") != std::string::npos;
}

TEST(GracefulStop, TheCoreEndsCleanlyWhenAsked) {
  platform::InitContainment();
  // As the client, a window program, the test has no console of its own (its output goes to
  // files or pipes, which stay).
  FreeConsole();
  testing_support::Sandbox box;
  auto core = launchCore(box);
  ASSERT_TRUE(core);
  std::string out;
  while (!started(*core, out)) {
  }
  ASSERT_NE(out.find("sing-box started"), std::string::npos) << out;
  core->Terminate();
  std::thread drain([&] {
    char buf[4096];
    while (core->ReadOutput(buf, sizeof buf) > 0) {
    }
  });
  const platform::ExitStatus st = core->Wait();
  drain.join();
  // Wine cannot send the event to another console (measured: ERROR_INVALID_HANDLE), so there the
  // fallback ends the core at once, with TerminateProcess's code; Windows delivers it, and the
  // core's interrupt handling ends it with 0.
  EXPECT_EQ(st.code, underWine() ? 1u : 0u);
}

// A core that crashes ends at once rather than waiting in Windows Error Reporting, and every
// core ends with the client.
TEST(GracefulStop, TheJobEndsCrashedAndOrphanedCores) {
  // Wine answers the query with a zeroed record whatever the job's limits are.
  if (underWine()) GTEST_SKIP() << "Wine does not report a job's limits";
  HANDLE job = platform::ClientJob();
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ASSERT_TRUE(
      QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr));
  EXPECT_EQ(
      limits.BasicLimitInformation.LimitFlags,
      static_cast<DWORD>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION));
}

}  // namespace
