// Which holds a guardian ends once its client is gone: the one its own client left behind, and
// never one that another process holds, inside a network namespace the test makes.
#include <gtest/gtest.h>

#include "support/posix/hold_host.h"
#include "support/posix/net_namespace.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HoldHost;
using testing_support::HoldRules;
using testing_support::NetNamespace;
using testing_support::ProcessAlive;

TEST(GuardianHold, EndsOnlyAHoldItsOwnClientLeft) {
  const std::string why = testing_support::NetNamespaceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    HoldHost::Mode killed;  // what the client that is killed did
    bool otherHolds;        // another process holds meanwhile, taken after the killed one got ready
    bool rulesStay;
  };
  const Case cases[] = {
      {"killed while holding", HoldHost::Mode::Holds, false, false},
      {"never held, another holds", HoldHost::Mode::NeverHolds, true, true},
      {"held and ended, another holds", HoldHost::Mode::HeldAndEnded, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto ns = NetNamespace::Make(error);
    ASSERT_NE(ns, nullptr) << error;
    HoldHost killed(*ns, c.killed);
    ASSERT_NE(killed.Guardian(), 0) << killed.Errors();
    std::unique_ptr<HoldHost> other;
    if (c.otherHolds) {
      other = std::make_unique<HoldHost>(*ns, HoldHost::Mode::Holds);
      ASSERT_NE(other->Guardian(), 0) << other->Errors();
    }
    const std::string held = HoldRules(*ns);
    ASSERT_NE(held, "") << "no hold in place before the kill";

    killed.Kill();
    ASSERT_TRUE(testing_support::WaitFor([&] { return !ProcessAlive(killed.Guardian()); }, 10s))
        << "the guardian stays";
    EXPECT_EQ(HoldRules(*ns), c.rulesStay ? held : "");
  }
}

}  // namespace
