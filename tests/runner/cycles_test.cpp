// The health loop's requests, walked at random: network changes, wake-ups and checks asked for at
// any moment, cycles that begin, end or are cut short by the end of their run, and starts by
// hand. After every step: each network change or wake-up is answered by an armed cycle that
// begins after it, however the cycles ran; no cycle is armed that no such event asked for, and
// none twice for one event (at most one restart per event); a check asked for during a cycle
// shares it, otherwise gets the next one; a run's end keeps what was asked.
#include "runner/cycles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

using runner::CycleCause;
using runner::CycleDecision;
using runner::CycleEvent;
using runner::CycleEventKind;
using runner::Cycles;
using runner::DecideCycle;

class Walk {
 public:
  explicit Walk(uint64_t seed) : rng(seed) {}

  std::string step() {
    CycleEvent e{.kind = CycleEventKind::Ask};
    switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
      case 0:
        e.cause = CycleCause::NetworkChange;
        break;
      case 1:
        e.cause = CycleCause::Resume;
        break;
      case 2:
        e.cause = CycleCause::Asked;
        break;
      case 3:  // the loop's wait ends; one loop runs one cycle at a time
        e.kind = s.running ? CycleEventKind::End : CycleEventKind::Begin;
        break;
      case 4:
        e.kind = s.running ? CycleEventKind::End : CycleEventKind::RunEnded;
        break;
      case 5:
        if (s.running) return step();
        e.kind = CycleEventKind::FreshRun;
        break;
      default:
        e.kind = s.running ? CycleEventKind::End : CycleEventKind::Begin;
        break;
    }
    const Cycles before = s;
    const CycleDecision d = DecideCycle(s, e);
    s = d.next;
    return check(e, before, d);
  }

 private:
  std::string check(const CycleEvent& e, const Cycles& before, const CycleDecision& d) {
    const bool arms = e.kind == CycleEventKind::Ask &&
                      (e.cause == CycleCause::NetworkChange || e.cause == CycleCause::Resume);
    switch (e.kind) {
      case CycleEventKind::Ask:
        if (arms) {
          unanswered = true;
          if (d.target != before.started + 1) return "a network change or wake-up joined a cycle begun before it";
        } else if (before.running ? d.target != before.started : d.target != before.started + 1) {
          return "a check asked for is not answered by the running cycle or the next";
        }
        if (!s.wanted && !(before.running && !arms)) return "a request was lost";
        break;
      case CycleEventKind::Begin:
        if (d.armed != unanswered) {
          return d.armed ? "a cycle armed that no event asked for" : "an event's cycle began unarmed";
        }
        unanswered = false;
        if (s.wanted || s.started != before.started + 1 || !s.running) return "a cycle began but is not counted";
        break;
      case CycleEventKind::End:
        if (s.running || s.done != before.done + 1) return "a cycle ended but is still counted as running";
        break;
      case CycleEventKind::RunEnded:
        if (s.wanted != before.wanted || s.arm != before.arm) return "a run's end dropped what was asked";
        break;
      case CycleEventKind::FreshRun:
        unanswered = false;
        if (s.wanted) return "a start by hand kept an older run's request";
        break;
    }
    if (s.done > s.started || s.started - s.done > 1) return "the cycles begun and ended disagree";
    return "";
  }

  std::mt19937_64 rng;
  Cycles s;
  bool unanswered = false;  // a network change or wake-up waits for its armed cycle
};

TEST(Cycles, RandomWalksAnswerEveryEventOnce) {
  const char* seedText = std::getenv("HALVARN_CYCLES_SEED");
  const uint64_t first = seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : 1;
  for (uint64_t seed = first; seed < first + (seedText != nullptr ? 1 : 50); ++seed) {
    Walk w(seed);
    for (int i = 0; i < 2000; ++i) {
      const std::string broken = w.step();
      ASSERT_EQ(broken, "") << "seed " << seed << ", step " << i << " (replay: HALVARN_CYCLES_SEED=" << seed << ")";
    }
  }
}

}  // namespace
