// The Windows client end to end under Wine: its real core (sing-box.exe) in proxy-only mode,
// connected through a REALITY server (the Linux core) on the loopback address. Runs when the
// Windows build's test run names its folder in HALVARN_WINDOWS_BIN; skipped otherwise.
#include <dirent.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/stop_signal.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "support/core_harness.h"
#include "support/loopback_http_server.h"
#include "support/process.h"
#include "support/reality_server.h"
#include "support/scoped_env.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpReply;
using testing_support::WaitFor;
using Clock = std::chrono::steady_clock;

// Every launch of the client's core empties core.log: this keeps what each launch wrote, reading
// the file every 50 ms from a thread of its own until it is destroyed.
class CoreLogs {
 public:
  explicit CoreLogs(std::string path) : path(std::move(path)), reader([this] { read(); }) {}
  ~CoreLogs() {
    done.Close();
    reader.join();
  }
  // Oldest first; the last one may still grow.
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu);
    return runs;
  }

 private:
  void read() {
    do {
      const std::string now = base::ReadFile(path).value_or("");
      std::lock_guard lock(mu);
      // Within a launch the file only grows; a file that shrank or changed is the next launch's.
      if (runs.empty() || now.size() < runs.back().size() || !now.starts_with(runs.back())) {
        runs.push_back(now);
      } else {
        runs.back() = now;
      }
    } while (!done.WaitFor(50ms));
  }
  const std::string path;
  std::mutex mu;
  std::vector<std::string> runs;
  base::StopSignal done;
  std::thread reader;
};

class WindowsClient : public testing::Test {
 protected:
  void SetUp() override {
    bin = testing_support::GetEnv("HALVARN_WINDOWS_BIN").value_or("");
    if (bin.empty()) GTEST_SKIP() << "run by the Windows build's tests (HALVARN_WINDOWS_BIN names its folder)";
    std::string why;
    server = core_test::RealityServer::Start(box, {{"foreign.test", "127.0.0.1"}}, why);
    if (!server) GTEST_SKIP() << why;
    site.SetReply(HttpReply::Status(204));
    held.SetReply(HttpReply::Never());
    port = *net::FreePort();
  }
  // The client's test build under Wine, its data folder in the sandbox (seen as Z:).
  testing_support::RunSpec client(std::vector<std::string> args) const {
    testing_support::RunSpec run;
    run.argv = {"/usr/bin/wine", base::JoinPath(bin, "halvarn-vpn-seams.exe")};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = {{"HALVARN_TEST_LOCALAPPDATA", "Z:" + box.Path()},
                {"HALVARN_TEST_STDIO_TRAY", "1"},
                {"HALVARN_MSG_SINK", "Z:" + box / "boxes.jsonl"},
                {"WINEDEBUG", "-all"},
                {"DISPLAY", std::nullopt}};
    run.timeoutMs = 180000;
    return run;
  }
  std::string data(const std::string& name) const { return box / ("HalvarnVPN/" + name); }
  std::string bin;
  testing_support::Sandbox box;
  std::unique_ptr<core_test::RealityServer> server;
  testing_support::LoopbackHttpServer site, held;
  int port = 0;
};

TEST_F(WindowsClient, ConnectsThroughARealityServerAndListsTheSite) {
  const auto imported = testing_support::Run(client({"-import", server->Link()}));
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_TRUE(base::FileExists(data("profile.json"))) << base::ReadFile(box / "boxes.jsonl").value_or("");

  auto run = client({"-connect", "-no-tun", std::to_string(port), "-check-urls",
                      site.URL("/generate_204") + "," + site.URL("/generate_204") + "," + site.URL("/") + "," +
                          site.URL("/generate_204")});
  run.keepInputOpen = true;
  CoreLogs logs(data("core.log"));
  auto c = testing_support::Start(run);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(testing_support::WaitForOutput(*c, "● 已连接 · 智能分流 · 延迟 ", 120s))
      << c->Output() << c->Errors() << base::ReadFile(data("core.log")).value_or("");
  // Under Wine the real core, a Go program, now and then dies of a fault of its runtime as it
  // starts, and the client restarts it, as the restart tests show. The way to the connected state
  // is the one of a core that stays up, or of one that died of nothing the client gave it: the
  // core's own refusal to run (its FATAL line) fails the test.
  std::string said;
  for (const std::string& log : logs.Runs()) said += "--- core.log as it stood:\n" + log;
  const std::vector<std::string> lines = base::Split(c->Output(), '\n');
  std::vector<std::string> way = {"○ 未连接", "○ 正在连接…"};
  if (lines.size() > 2 && lines[2] == "○ 正在自动重连…" && said.find("FATAL") == std::string::npos) {
    std::cout << "the core died as it started and was restarted\n" << said;
    way.insert(way.end(), {"○ 正在自动重连…", "○ 正在连接…"});
  }
  way.push_back("○ 正在检测连通性…");
  ASSERT_GT(lines.size(), way.size()) << c->Output() << said;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + way.size()), way) << said;

  // A program using the local proxy reaches the foreign site through the VPN server.
  std::thread user([&] {
    net::HttpClient viaProxy({.proxy = net::HttpProxy{"http://127.0.0.1:" + std::to_string(port), "", ""},
                              .timeout = 30s});
    (void)viaProxy.Get("http://foreign.test:" + std::to_string(held.Port()) + "/hold");  // held open; its answer never comes
  });
  EXPECT_TRUE(held.WaitForRequests(1, 30s)) << base::ReadFile(data("core.log")).value_or("");
  EXPECT_TRUE(WaitFor(
      [&] {
        c->Write("查看各网站走向\n");
        std::this_thread::sleep_for(500ms);
        return base::ReadFile(data("routes.txt")).value_or("").find("VPN      1  foreign.test\r\n") !=
               std::string::npos;
      },
      60s))
      << base::ReadFile(data("routes.txt")).value_or("");
  held.Stop();
  user.join();

  c->Write("退出\n");
  // The test tray's reader of standard input ends with the tray, but Wine cannot cancel a read of
  // a Unix pipe: it returns once the pipe ends.
  c->CloseInput();
  const auto done = c->Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_FALSE(core_test::TryConnect(port, 500ms)) << "the core outlived the client";
}

// An X server of the test's own (Xvfb, on a display no other server holds), for Wine programs
// that make windows.
class XServer {
 public:
  // nullptr, with the reason in why, when none can be started here.
  static std::unique_ptr<XServer> Start(std::string& why) {
    const std::string xvfb = "/usr/bin/Xvfb";
    if (!base::FileExists(xvfb)) {
      why = "Xvfb is not installed (scripts/setup installs the Debian package xvfb)";
      return nullptr;
    }
    auto x = std::unique_ptr<XServer>(new XServer);
    // -displayfd: the server picks a free display and prints its number once it takes clients.
    x->server_ = testing_support::Start(
        {.argv = {xvfb, "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
         .timeoutMs = 10000});
    if (x->server_ == nullptr) {
      why = "cannot start Xvfb";
      return nullptr;
    }
    std::string number;
    WaitFor([&] { return RE2::PartialMatch(x->server_->Output(), "^(\\d+)\n", &number); }, 20s);
    if (number.empty()) {
      x->server_->Kill();
      why = "Xvfb did not start: " + x->server_->Wait().err;
      return nullptr;
    }
    x->display_ = ":" + number;
    return x;
  }
  ~XServer() {
    server_->Terminate();
    server_->Wait();
  }
  const std::string& Display() const { return display_; }

 private:
  XServer() = default;
  std::unique_ptr<testing_support::Child> server_;
  std::string display_;
};

// The requests each check endpoint has had: a health check asks all three.
struct Seen {
  size_t core = 0, foreign = 0, domestic = 0;
  bool operator==(const Seen&) const = default;
  // Each endpoint has had a request since before.
  bool AllAfter(const Seen& before) const {
    return core > before.core && foreign > before.foreign && domestic > before.domestic;
  }
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "core " << s.core << ", foreign " << s.foreign << ", domestic " << s.domestic;
}

// The shipped client (halvarn-vpn.exe) with its own tray window, on a Wine desktop of the test's own
// in an X server of the test's own, connected in proxy-only mode with the shipped pauses between
// its health checks (a minute while connected). The tray window is told of the machine's power
// events by tray_driver from another process, as the system tells every top-level window; what
// the client does about them shows at the check endpoints.
class WindowsClientWake : public WindowsClient {
 protected:
  void SetUp() override {
    WindowsClient::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    x = XServer::Start(why);
    if (!x) GTEST_SKIP() << why;
    desktop = "halvarn-wake-" + std::to_string(::getpid());
    for (testing_support::LoopbackHttpServer* e : {&core, &foreign}) e->SetReply(HttpReply::Status(204));
    // The domestic check comes last in a check, so its time is when the check ended.
    domestic.SetHandler([this](const testing_support::HttpRequestRecord&) {
      std::lock_guard lock(mu);
      lastCheck = Clock::now();
      return HttpReply::Status(204);
    });
    checkURLs = core.URL("/generate_204") + "," + foreign.URL("/generate_204") + "," + domestic.URL("/") +
                "," + domestic.URL("/generate_204");
  }
  void TearDown() override { quit(); }

  // A path of this machine as Wine's programs see it.
  static std::string windowsPath(const std::string& path) { return "Z:" + base::ReplaceAll(path, "/", "\\"); }

  // A Wine program's output goes into files of the sandbox (NAME.out, NAME.err), never into a
  // pipe of this test: Wine hands the Unix standard error of a program to the services and the
  // desktop shell it starts on its behalf, which outlive it and would keep this test waiting.
  testing_support::RunSpec throughFiles(testing_support::RunSpec run, const std::string& name) const {
    run.argv.insert(run.argv.begin(),
                    {"/bin/sh", "-c", "exec \"$@\" </dev/null >\"$0.out\" 2>\"$0.err\"", box / name});
    return run;
  }
  testing_support::RunResult runThroughFiles(const testing_support::RunSpec& run) const {
    const std::string name = "wine-" + std::to_string(++runs);
    testing_support::RunResult r = testing_support::Run(throughFiles(run, name));
    r.out = base::ReadFile(box / (name + ".out")).value_or("");
    r.err = base::ReadFile(box / (name + ".err")).value_or("");
    return r;
  }

  // Starts the client on the desktop: Wine's explorer makes the desktop and runs a command script
  // there, which points LOCALAPPDATA at the sandbox (Wine sets it from its own profile for a
  // program started from Linux) and waits for the client's end.
  void startClient() {
    std::string script = "@echo off\r\n";
    script += "set \"LOCALAPPDATA=" + windowsPath(box.Path()) + "\"\r\n";
    script += "\"" + windowsPath(base::JoinPath(bin, "halvarn-vpn.exe")) + "\" -connect -no-tun " +
              std::to_string(port) + " -check-urls \"" + checkURLs + "\"\r\n";
    script += "echo client-ended %ERRORLEVEL%\r\n";
    box.Write("start.cmd", script);
    testing_support::RunSpec run;
    run.argv = {"/usr/bin/wine", "explorer", "/desktop=" + desktop + ",800x600", "cmd.exe", "/d", "/c"};
    run.argv.push_back(windowsPath(box / "start.cmd"));
    run.env = {{"DISPLAY", x->Display()}, {"WINEDEBUG", "-all"}};
    run.timeoutMs = 60000;
    launcher = testing_support::Start(throughFiles(run, "launcher"));
  }
  std::string launcherOutput() const {
    return base::ReadFile(box / "launcher.out").value_or("") +
           base::ReadFile(box / "launcher.err").value_or("");
  }

  // tray_driver on the test's desktop, its commands run in order.
  testing_support::RunResult driver(const std::vector<std::string>& commands) const {
    testing_support::RunSpec run;
    run.argv = {"/usr/bin/wine", base::JoinPath(bin, "tray_driver.exe"), "--desktop", desktop};
    run.argv.insert(run.argv.end(), commands.begin(), commands.end());
    run.env = {{"DISPLAY", x->Display()}, {"WINEDEBUG", "-all"}};
    return runThroughFiles(run);
  }

  bool connected() const {
    return RE2::PartialMatch(driver({"tooltips"}).out,
                             "(?m)^tooltip\tTessevo · 已连接 · 智能分流 · 延迟 \\d+ ms\r?$");
  }
  Seen seen() const { return {core.RequestCount(), foreign.RequestCount(), domestic.RequestCount()}; }
  Clock::time_point lastCheckAt() {
    std::lock_guard lock(mu);
    return lastCheck;
  }

  // Quits through the menu, as a user does; waits for the desktop to end with everything on it.
  void quit() {
    if (!launcher || ended) return;
    ended = true;
    if (driver({"--timeout", "30000", "click", "退出", "wait-gone"}).status != 0) driver({"close-window"});
    const testing_support::RunResult r = launcher->Wait();
    EXPECT_EQ(r.status, 0) << launcherOutput();
    EXPECT_NE(launcherOutput().find("client-ended 0"), std::string::npos) << launcherOutput();
    EXPECT_FALSE(core_test::TryConnect(port, 500ms)) << "the core outlived the client";
    // Whatever of this test's still runs (Wine hands its processes to init, so the launcher's end
    // ends none of them) names the check URLs or the sandbox as Wine sees it on its command line.
    // Processes still ending on their own get a moment.
    const std::vector<std::string> marks = {checkURLs, windowsPath(box.Path())};
    WaitFor([&] { return processesNaming(marks).empty(); }, 5s);
    for (int pid : processesNaming(marks)) {
      ADD_FAILURE() << "still running after the client quit: " << pid << " " << commandLine(pid);
      testing_support::KillProcess(pid);
    }
  }

  static std::string commandLine(int pid) {
    std::string cmd = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    return cmd;
  }
  static std::vector<int> processesNaming(const std::vector<std::string>& marks) {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* d = ::readdir(proc)) {
      const int pid = std::atoi(d->d_name);
      if (pid <= 0 || pid == ::getpid() || !testing_support::ProcessAlive(pid)) continue;
      const std::string cmd = commandLine(pid);
      for (const std::string& mark : marks) {
        if (cmd.find(mark) != std::string::npos) {
          found.push_back(pid);
          break;
        }
      }
    }
    ::closedir(proc);
    return found;
  }

  std::string diagnostics() const {
    return "\nlauncher output: " + launcherOutput() + "\ntray: " + driver({"tooltips", "boxes"}).out +
           "\ncore log:\n" + base::ReadFile(data("core.log")).value_or("");
  }

  std::unique_ptr<XServer> x;
  std::string desktop, checkURLs;
  testing_support::LoopbackHttpServer core, foreign, domestic;
  std::mutex mu;
  Clock::time_point lastCheck;
  std::unique_ptr<testing_support::Child> launcher;
  bool ended = false;
  mutable int runs = 0;
};

// A wake-up (PBT_APMRESUMEAUTOMATIC, then PBT_APMRESUMESUSPEND for a user, as Windows sends them)
// makes the connected client check its connection at once, not at its next turn a minute after
// the last check; a change of the power status is neither sleep nor wake-up and checks nothing.
TEST_F(WindowsClientWake, AWakeUpIsCheckedAtOnceAndAPowerStatusChangeIsNot) {
  const auto imported = runThroughFiles(client({"-import", server->Link()}));
  ASSERT_EQ(imported.status, 0) << imported.err;
  startClient();
  ASSERT_NE(launcher, nullptr);
  ASSERT_TRUE(WaitFor([&] { return connected(); }, 120s)) << diagnostics();

  // The loop's own next check is due a minute after its last one. Should the steps so far have
  // taken a good part of that, its turn is waited out first, so that every check below is out of
  // turn.
  if (Clock::now() - lastCheckAt() > 20s) {
    const Seen now = seen();
    ASSERT_TRUE(WaitFor([&] { return seen().AllAfter(now); }, 90s)) << diagnostics();
  }
  const Seen before = seen();
  const Clock::time_point turn = lastCheckAt() + 60s;

  // The message is handled by the time the driver ends; a check it started would reach the
  // endpoints well within the pause below (the wake-up's check shows how soon one does).
  testing_support::RunResult r = driver({"power-status"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(seen(), before) << "a change of the power status ran a check" << diagnostics();

  const Seen quiet = seen();
  const Clock::time_point posted = Clock::now();
  r = driver({"resume"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A check seen at least ten seconds before the loop's turn was the wake-up's.
  ASSERT_TRUE(WaitFor([&] { return seen().AllAfter(quiet); },
                      std::chrono::duration_cast<std::chrono::milliseconds>(turn - 10s - Clock::now())))
      << "no check after the wake-up; seen before " << testing::PrintToString(quiet) << ", now "
      << testing::PrintToString(seen()) << diagnostics();
  std::cout << "the wake-up's check ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(lastCheckAt() - posted).count()
            << " ms after the driver started" << std::endl;
  EXPECT_TRUE(connected()) << diagnostics();
}

}  // namespace
