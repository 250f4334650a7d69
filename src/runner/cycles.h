// When the health loop runs a cycle out of its turn: the requests of network changes, wake-ups
// and the user as a small state machine of their own, with DecideCycle the one function that
// says what each event does. The prober calls it under its lock and carries out the rest (waking
// the loop, running the cycle, restarting the core when an armed cycle finds it cut off).
//
//   event            | no request, idle     | a request waiting      | a cycle running
//   -----------------+----------------------+------------------------+---------------------------
//   Ask (network     | a request, armed:    | merged into it (the    | a request for the cycle
//   change, wake-up) | it may restart the   | later cause, either's  | after that one, armed: the
//                    | core once            | arm)                   | running one was not
//   Ask (the user)   | a request, unarmed   | merged into it         | shares the running cycle
//   Begin            | a cycle of the loop's| a cycle for the        | (does not happen: one loop,
//                    | own turn (Tick)      | request, armed as it   | one cycle at a time)
//                    |                      | was; the request ends  |
//   End              | -                    | -                      | idle (a request that came
//                    |                      |                        | meanwhile stays waiting)
//   RunEnded         | nothing              | the request stays for  | -
//                    |                      | the next run's first   |
//                    |                      | cycle; whoever waits   |
//                    |                      | hears it was abandoned |
//   FreshRun         | nothing              | dropped: a start by    | -
//                    |                      | hand asks anew         |
//
// So every network change or wake-up is answered by a cycle that begins after it and may restart
// the core, and no request arms more than one cycle: at most one restart per event.
#pragma once

#include <cstdint>

namespace runner {

// Why a health cycle runs.
enum class CycleCause : uint8_t {
  Tick,           // the loop's own pause ended
  NetworkChange,  // the network settled after a change of routes, links or addresses
  Resume,         // the machine woke from sleep
  Asked,          // the user asked ("立即检测网络")
};

struct Cycles {
  bool wanted = false;                 // a cycle is asked for and has not begun
  CycleCause cause = CycleCause::Tick;  // what asked for it
  bool arm = false;                    // it may restart the core once
  bool running = false;                // a cycle runs now
  uint64_t started = 0;                // cycles begun so far
  uint64_t done = 0;                   // cycles ended so far
  uint64_t abandoned = 0;              // times a run ended with a request waiting

  bool operator==(const Cycles&) const = default;
};

enum class CycleEventKind : uint8_t {
  Ask,       // a network change has settled, the machine woke, or the user asked
  Begin,     // the loop's wait has ended and its run goes on: a cycle begins
  End,       // the cycle has been applied
  RunEnded,  // the loop's run has ended while it waited
  FreshRun,  // a start by hand begins a new run
};

struct CycleEvent {
  CycleEventKind kind;
  CycleCause cause = CycleCause::Tick;  // Ask
};

struct CycleDecision {
  Cycles next;
  uint64_t target = 0;  // Ask: the number of the cycle that answers it
  bool wake = false;    // the loop (or whoever waits for a cycle) must look again
  CycleCause cause = CycleCause::Tick;  // Begin: why the cycle runs
  bool armed = false;   // Begin: the cycle may restart the core once
};

CycleDecision DecideCycle(const Cycles& now, const CycleEvent& e);

}  // namespace runner
