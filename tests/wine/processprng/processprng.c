// bcryptprimitives.dll with the one export Go programs need from it at start-up; Wine 8 lacks it.

// ntsecapi.h builds on the types of windows.h.
// clang-format off
#include <windows.h>
#include <ntsecapi.h>
// clang-format on

// Fills the buffer from the system generator. RtlGenRandom takes a 32-bit length, so larger
// requests go in chunks. The system's own ProcessPrng never fails; should the generator refuse
// anyway, the caller gets FALSE rather than a buffer it believes random.
BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T len) {
  const SIZE_T kChunk = 0x80000000u;
  while (len > 0) {
    const ULONG n = (ULONG)(len < kChunk ? len : kChunk);
    if (!RtlGenRandom(data, n)) return FALSE;
    data += n;
    len -= n;
  }
  return TRUE;
}
