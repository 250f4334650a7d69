#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/posix/net_namespace.h"

namespace testing_support {

namespace {

std::string ipProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

std::string randomHex() {
  unsigned char bytes[4] = {};
  if (FILE* f = std::fopen("/dev/urandom", "rb")) {
    if (std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes)
      bytes[0] = static_cast<unsigned char>(::getpid());
    std::fclose(f);
  }
  // Four bytes make eight hex digits, and the ninth place is for the terminator: 0a ff 00 1c
  // becomes "0aff001c".
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

}  // namespace

std::string NetNamespaceUnavailableReason() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (ipProgram().empty()) return "network namespaces need iproute2's ip";
  return "";
}

std::unique_ptr<NetNamespace> NetNamespace::Make(std::string& error) {
  const std::string name = "hvt-" + randomHex();
  const RunResult add = Run({.argv = {ipProgram(), "netns", "add", name}, .timeoutMs = 30000});
  if (add.status != 0) {
    error = "ip netns add " + name + ": " + add.err;
    return nullptr;
  }
  // From here on the object owns the namespace, and its destructor removes it.
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  ns->Ip({"link", "set", "lo", "up"});
  return ns;
}

NetNamespace::~NetNamespace() {
  const RunResult del = Run({.argv = {ipProgram(), "netns", "del", name_}, .timeoutMs = 30000});
  EXPECT_EQ(del.status, 0) << "ip netns del " << name_ << ": " << del.err;
}

RunResult NetNamespace::Ip(const std::vector<std::string>& args) const {
  RunSpec command{.argv = {ipProgram(), "-n", name_}, .timeoutMs = 30000};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  const RunResult r = Run(command);
  std::string line = "ip -n " + name_;
  for (const std::string& a : args) line += " " + a;
  EXPECT_EQ(r.status, 0) << line << ": " << r.err;
  return r;
}

void NetNamespace::Inside(const std::function<void()>& fn) const {
  // setns moves only the calling thread, so a new thread leaves the caller in its own namespace.
  // The join keeps fn and the captured references valid while the thread runs.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // ASSERT returns from the lambda alone: the failure is recorded and fn is not run, but Inside
    // still returns normally to the test.
    ASSERT_GE(fd, 0) << "no namespace " << name_;
    const int entered = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    ASSERT_EQ(entered, 0) << "setns into " << name_;
    fn();
  }).join();
}

std::vector<std::string> NetNamespace::CommandInside(const std::vector<std::string>& argv) const {
  std::vector<std::string> command = {ipProgram(), "netns", "exec", name_};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::vector<int> NetNamespace::ProcessesNamed(const std::string& name) const {
  std::vector<int> out;
  struct stat self {};
  if (::stat(("/run/netns/" + name_).c_str(), &self) != 0) return out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* d = ::readdir(proc)) {
    const int pid = std::atoi(d->d_name);
    if (pid <= 0 || !ProcessAlive(pid)) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat net {};
    if (::stat((dir + "/ns/net").c_str(), &net) != 0 || net.st_ino != self.st_ino ||
        net.st_dev != self.st_dev) {
      continue;
    }
    std::string comm;
    if (std::FILE* f = std::fopen((dir + "/comm").c_str(), "r")) {
      char buf[64] = {};
      comm.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
      std::fclose(f);
    }
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) out.push_back(pid);
  }
  ::closedir(proc);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testing_support
