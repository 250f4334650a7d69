// Making sure that no core outlives the client, whatever ends it.
#pragma once

namespace platform {

// Sets up the guarantee: on Windows the client's job object with kill-on-close, on Linux the
// guardian process that kills every registered core's process group when the client is gone.
// Call it first thing in main, before any thread exists; later calls do nothing. Without it,
// cores are still launched and stopped, but nothing ends them when the client dies. On Linux it
// also opens the null device onto any of the standard descriptors the client was started without.
void InitContainment();

}  // namespace platform
