// The DNS hooks on Windows leave to the core what it does itself and start no program: the run's
// end flushes the cache through dnsapi instead of through ipconfig.

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/dns_hooks.h"

namespace {

// Every process this one starts joins its job; the job's count says whether any was started.
DWORD processesInJob(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
    return 0;
  return info.TotalProcesses;
}

TEST(DnsHooksWin32, TheHooksStartNoProgram) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(AssignProcessToJobObject(job, GetCurrentProcess())) << GetLastError();
  const DWORD before = processesInJob(job);
  ASSERT_GE(before, 1u);
  platform::TunnelDnsUp("Halvarn");
  platform::TunnelDnsDown("Halvarn");
  EXPECT_EQ(processesInJob(job), before) << "a hook started a program";
  // Wine's DnsFlushResolverCache is a stub that answers FALSE; Windows' empties the cache, as
  // "ipconfig /flushdns" does through the same call.
  CloseHandle(job);
}

}  // namespace
