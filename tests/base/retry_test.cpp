// Brief retries: as many attempts as it takes up to the bound, none after a success.
#include "base/retry.h"

#include <gtest/gtest.h>

namespace {

TEST(RetryBriefly, TriesUntilSuccessOrTheBound) {
  struct Case {
    const char* name;
    int succeedsOn;  // the attempt that succeeds; 0 for none
    int attempts;
    bool result;
    int tries;
  } cases[] = {
      {"at once", 1, 5, true, 1}, {"on the third", 3, 5, true, 3},      {"on the last", 5, 5, true, 5},
      {"never", 0, 5, false, 5},  {"one attempt only", 0, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int tries = 0;
    const bool ok = base::RetryBriefly([&] { return ++tries == c.succeedsOn; },
                                       {.attempts = c.attempts, .pause = std::chrono::milliseconds(1)});
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(tries, c.tries);
  }
}

}  // namespace
