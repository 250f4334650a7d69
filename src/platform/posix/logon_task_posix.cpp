#include <unistd.h>

#include "platform/env.h"
#include "platform/logon_task.h"

namespace platform {

namespace {

// Linux has no Task Scheduler; a session's autostart cannot give the client the rights its
// adapter needs, so the log-on start is Windows's alone.
class NoScheduler : public TaskScheduler {
 public:
  base::Result<void> Register(const std::string&, const std::string&) override { return unsupported(); }
  base::Result<std::string> Program(const std::string&) override { return unsupported(); }
  base::Result<void> Remove(const std::string&) override { return unsupported(); }

 private:
  static std::unexpected<base::Error> unsupported() {
    return base::Fail(base::ErrorKind::NotSupported, "a start at log-on is not supported on this system");
  }
};

}  // namespace

std::shared_ptr<TaskScheduler> SystemTaskScheduler() { return std::make_shared<NoScheduler>(); }

std::string CurrentUser() {
  if (const char* name = getlogin()) return name;
  return Getenv("USER").value_or("");
}

}  // namespace platform
