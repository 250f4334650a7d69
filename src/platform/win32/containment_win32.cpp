#include <windows.h>

#include <mutex>

#include "platform/containment.h"
#include "platform/win32/job.h"

namespace platform {

namespace {

HANDLE job = nullptr;
std::once_flag made;

void makeJob() {
  // No security attributes: the handle is never inheritable, so no child can keep the job open.
  HANDLE h = CreateJobObjectW(nullptr, nullptr);
  if (h == nullptr) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  // A core that crashes ends at once instead of waiting in Windows Error Reporting, so its exit
  // is seen and the reconnect comes without delay.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(h);
    return;
  }
  // Held until the process ends; its closing then ends every process in it.
  job = h;
}

}  // namespace

void InitContainment() { std::call_once(made, makeJob); }

HANDLE ClientJob() {
  InitContainment();
  return job;
}

}  // namespace platform
