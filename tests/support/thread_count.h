// The number of threads the test process has right now, as the operating system counts them.
#pragma once

namespace testing_support {

// -1 when the system cannot tell.
int ThreadCount();

}  // namespace testing_support
