// The client runs as root for the adapter, while its data folder may belong to the user who
// started it. That user's programs must not be able to hand the root core a configuration of
// their own: the core is given a file in a folder of root's that they cannot change, replace,
// remove, move away or read. The core's cache lives there too, out of reach of their links.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/strings.h"
#include "runner/runner_world.h"
#include "support/loopback_http_server.h"
#include "support/must.h"

namespace {

using namespace runner_test;
using testing_support::HttpReply;
using testing_support::LoopbackHttpServer;
using testing_support::Must;

// Runs act as uid:gid in a child process, which may only make system calls (the test's other
// threads may hold the allocator's lock at the fork). 0: it succeeded; EACCES, EPERM or another
// errno: it failed with that; -1: the child could not become that user.
int asUser(uid_t uid, gid_t gid, const std::function<int()>& act) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
    const int rc = act();
    ::_exit(rc == 0 ? 0 : (errno > 0 && errno < 255 ? errno : 254));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
  const int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code;
}

void chownTree(const std::string& top, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, gid), 0) << top;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

TEST(ProtectedConfig, TheOwnerOfTheDataFolderCannotChangeWhatTheRootCoreReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the client has it for the adapter";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;

  RunnerWorld w;
  w.importProfile();
  LoopbackHttpServer site;
  site.SetReply(HttpReply::Status(204));
  w.checkSites(site, site, site);
  // The sandbox is root's and others may pass through it; the data folder is the user's.
  ASSERT_EQ(::chmod(w.box.Path().c_str(), 0755), 0);
  chownTree(w.dataDir(), uid, gid);

  const std::string config = w.r->Config().ConfigPath();
  const std::string dir = base::DirName(config);
  // The folder above is left to a client that may be running on the machine.
  struct RunDirCleanup {
    std::string dir;
    ~RunDirCleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      ::rmdir(base::DirName(dir).c_str());
    }
  } cleanup{dir};
  EXPECT_TRUE(config.starts_with("/run/halvarnvpn/")) << config;
  EXPECT_FALSE(config.starts_with(w.dataDir())) << config;

  // Before the start, the user puts a configuration of their own where the core's used to be.
  ASSERT_EQ(asUser(uid, gid,
                   [&] {
                     const int fd = ::open(w.data("config.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                     return fd < 0 || ::write(fd, "{}", 2) != 2 ? -1 : ::close(fd);
                   }),
            0)
      << "the user can write in their own folder";

  ASSERT_TRUE(w.r->Start());
  const std::string args = w.box.Read("data/fake-core.args");
  EXPECT_NE(args.find("\n-c\n" + config + "\n"), std::string::npos) << args;
  const std::string written = Must(base::ReadFile(config), "reading the core's configuration");
  ASSERT_NE(written.find("report-in"), std::string::npos) << "the core read the generated configuration";
  // The core writes its cache following any link in its place: that file is root's too.
  const auto cfg = nlohmann::json::parse(written);
  EXPECT_EQ(cfg["experimental"]["cache_file"]["path"], dir + "/cache.db");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string mine = w.data("mine.json");
  ASSERT_EQ(asUser(uid, gid,
                   [&] {
                     const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                     return fd < 0 ? -1 : ::close(fd);
                   }),
            0);
  struct Attempt {
    const char* what;
    std::function<int()> act;
  };
  const std::string runRoot = base::DirName(dir);
  const std::string other = dir + "/other.json";
  const std::string moved = runRoot + "/moved";
  const std::vector<Attempt> attempts = {
      {"write it in place", [&] { return ::open(config.c_str(), O_WRONLY | O_TRUNC); }},
      {"read it (it holds the proxy's credentials)", [&] { return ::open(config.c_str(), O_RDONLY); }},
      {"replace it by a file of their own", [&] { return ::rename(mine.c_str(), config.c_str()); }},
      {"remove it", [&] { return ::unlink(config.c_str()); }},
      {"put a link beside it", [&] { return ::symlink(mine.c_str(), other.c_str()); }},
      {"move its folder away", [&] { return ::rename(dir.c_str(), moved.c_str()); }},
      {"move the folder above it away", [&] { return ::rename(runRoot.c_str(), "/run/halvarnvpn-moved"); }},
      {"take over its folder", [&] { return ::chmod(dir.c_str(), 0777); }},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    const int rc = asUser(uid, gid, [&] {
      const int r = a.act();
      return r >= 0 ? 0 : -1;
    });
    EXPECT_TRUE(rc == EACCES || rc == EPERM) << "result " << rc;
  }
  EXPECT_EQ(Must(base::ReadFile(config), "reading the core's configuration"), written);
  EXPECT_EQ(w.box.Read("data/config.json"), "{}") << "the user's own file was never the core's";
}

}  // namespace
