// The clock that cheat detection measures the wait with: time since boot,
// suspended time included.
//
// Two sources define it, and the build links exactly one of them into each
// program and module: clock_boot.cpp for what ships (the witness's reading,
// bracketed by the program's own system calls), and clock_rehearsal.cpp for
// the rehearsal pair (time.monotonic, so that the tests' virtual clock can
// drive a whole run). There is no switch at run time.
#pragma once

#include <cstdint>

namespace tolvane {

// One reading, and how it was taken: what the guard's rules judge
// (cheat/guard.h).
struct clock_reading {
    enum class from {
        own,        // the process's own reading alone: no witness runs
        witness,    // the witness answered
        gone,       // the witness gave no answer: it died, or its socket broke
        traced,     // a tracer holds the witness
        malformed,  // it answered something that is no time
    } source = from::own;
    double boot = 0;  // seconds from a fixed point of the clock's own
    // Where the witness answered: its reading, and the process's own taken
    // just before and after the question, in nanoseconds.
    std::int64_t witness_ns = 0, before_ns = 0, after_ns = 0;
    bool own_read = false;   // both own readings were taken (a filter may refuse them)
    bool own_valid = true;   // every own reading was a time at all
};

// How much one cycle's credit may exceed its draw: the step of the clock (a
// reading is rounded down to it, so an honest cycle may measure up to one
// step short and the next one step long). Windows' GetTickCount64 moves in ticks
// of the system timer, 15.625 ms. On Linux the step is a nanosecond, and the
// reading as seconds in a double rounds to a few nanoseconds more after
// months of uptime: 1 ms covers both with room to spare and, with the debt
// never below zero, lets no more than 1 ms of one cycle's lateness pay for
// another cycle.
#ifdef _WIN32
inline constexpr double clock_grace = 0.016;
#else
inline constexpr double clock_grace = 0.001;
#endif

// Reads the clock: 0, or -1 with an exception pending (a clock that cannot
// be read, a witness that could not be started, an interrupt while
// waiting for its answer).
int read_clock(clock_reading* now) noexcept;

}  // namespace tolvane

namespace tolvane {

// Defined by the clock that the build links in: whether it asks a witness
// (host/witness.h). The rehearsal build's virtual clock has none; its
// program's entry is built to start none (CMakeLists.txt).
extern const bool clock_takes_witness;

}  // namespace tolvane
