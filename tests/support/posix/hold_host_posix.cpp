#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "support/posix/hold_host.h"
#include "support/wait_for.h"

namespace testing_support {

namespace {

// True while pid is a guardian; an ended one's pid may already be another program's.
bool isGuardian(int pid) {
  const std::string comm = base::ReadFile("/proc/" + std::to_string(pid) + "/comm").value_or("");
  return ProcessAlive(pid) && comm == "halvarn-guard\n";
}

}  // namespace

std::string HoldRules(const NetNamespace& ns) {
  std::string out;
  for (const std::string& line : base::Split(ns.Ip({"rule"}).out + ns.Ip({"-6", "rule"}).out, '\n')) {
    if (line.find("proto 249") != std::string::npos) out += line + "\n";
  }
  return out;
}

HoldHost::HoldHost(const NetNamespace& ns, Mode mode) {
  const char* word = mode == Mode::Holds ? "holds" : mode == Mode::NeverHolds ? "never" : "ended";
  host_ = Start({.argv = ns.CommandInside({BinPath("hold_host"), word}), .timeoutMs = 120000});
  if (!WaitForOutput(*host_, "ready\n")) return;
  for (const ProcessEntry& p : ProcessesStartedBy(host_->Pid())) {
    if (p.name == "halvarn-guard") guardian_ = p.pid;
  }
}

HoldHost::~HoldHost() {
  KillProcess(host_->Pid());  // not reaped yet, so the pid is still the host's
  host_->Wait();
  if (isGuardian(guardian_)) KillProcess(guardian_);
}

void HoldHost::Kill() {
  KillProcess(host_->Pid());
  host_->Wait();
}

void HoldHost::KillWithItsGuardian() {
  if (isGuardian(guardian_)) KillProcess(guardian_);
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(guardian_); })) << "the guardian outlived its kill";
  Kill();
}

}  // namespace testing_support
