// The clocks that cheat detection measures the wait with.
//
// Two sources define them, and the build links exactly one of them into each
// program and module: clock_boot.cpp for what ships (the kernel's boot-time
// and wall clocks, read without Python or the C library in between), and
// clock_rehearsal.cpp for the rehearsal pair (time.monotonic and time.time,
// so that the tests' virtual clock can drive a whole run). There is no switch
// at run time.
#pragma once

namespace tolvane {

// The independent clocks at one moment, in seconds from fixed points of
// their own.
struct clock_pair {
    double boot = 0;  // time since boot, suspended time included; never goes back
    double wall = 0;  // the wall clock: the user's to set, a witness only
};

// How much one cycle's credit may exceed its draw: the step of the boot
// clock (a reading is floored to it, so an honest cycle may measure up to one
// step short and the next one step long). Windows' GetTickCount64 moves in
// ticks of the system timer, 15.625 ms. On Linux the step is a nanosecond,
// and the reading as seconds in a double rounds to a few nanoseconds more
// after months of uptime: 1 ms covers both with room to spare and, with the
// debt never below zero, lets no more than 1 ms of one cycle's lateness pay
// for another cycle.
#ifdef _WIN32
inline constexpr double clock_grace = 0.016;
#else
inline constexpr double clock_grace = 0.001;
#endif

// At the start-up test: records what later readings are held against (the
// time namespace the run starts in). 0, or -1 with an exception pending.
int start_clocks() noexcept;

// Reads both clocks: 0, 1 when they were read but show tampering (two ways
// of asking disagree, or the process has left the time namespace it started
// in), or -1 with an exception pending.
int read_clocks(clock_pair* now) noexcept;

}  // namespace tolvane
