#include "runner/cycles.h"

namespace runner {

CycleDecision DecideCycle(const Cycles& s, const CycleEvent& e) {
  CycleDecision d;
  d.next = s;
  Cycles& n = d.next;
  switch (e.kind) {
    case CycleEventKind::Ask: {
      // A check the user asks for while a cycle runs shares it: that cycle is as fresh as the
      // question. A network change or a wake-up came after the running cycle began, which was
      // not armed for it: it gets the next one.
      if (s.running && e.cause == CycleCause::Asked) {
        d.target = s.started;
        break;
      }
      const bool arms = e.cause == CycleCause::NetworkChange || e.cause == CycleCause::Resume;
      n.cause = s.wanted && e.cause == CycleCause::Asked ? s.cause : e.cause;
      n.arm = (s.wanted && s.arm) || arms;
      n.wanted = true;
      d.target = s.started + 1;
      d.wake = true;
      break;
    }
    case CycleEventKind::Begin:
      d.cause = s.wanted ? s.cause : CycleCause::Tick;
      d.armed = s.wanted && s.arm;
      n.wanted = false;
      n.arm = false;
      n.cause = CycleCause::Tick;
      n.running = true;
      ++n.started;
      break;
    case CycleEventKind::End:
      n.running = false;
      ++n.done;
      d.wake = true;
      break;
    case CycleEventKind::RunEnded:
      if (s.wanted) {
        ++n.abandoned;
        d.wake = true;
      }
      break;
    case CycleEventKind::FreshRun:
      n.wanted = false;
      n.arm = false;
      n.cause = CycleCause::Tick;
      break;
  }
  return d;
}

}  // namespace runner
