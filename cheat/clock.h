// The clock that cheat detection measures the wait with.
//
// Two sources define it, and the build links exactly one of them into each
// program and module: clock_boot.cpp for what ships (the kernel's boot-time
// clock, read without Python or the C library in between), and
// clock_rehearsal.cpp for the rehearsal pair (time.monotonic, so that the
// tests' virtual clock can drive a whole run). There is no switch at run time.
#pragma once

namespace tolvane {

// Seconds since an arbitrary fixed point, never going back; 0 on success,
// -1 with an exception pending.
int independent_clock(double* seconds) noexcept;

}  // namespace tolvane
