// The squarings' rate on a way, as the seal and the bench measure it.
#pragma once

#include "lock/number.h"
#include "lock/ways.h"

namespace tolvane::lock {

class work;

// Squarings per second of CPU time that `how` does on p's modulus (p's T is
// ignored): the best of `rounds` rounds of about `seconds` each, timed by
// the thread's own CPU clock, so that a busy machine measures what a quiet
// one does. 0 when the puzzle is malformed or the way not available.
double measure(const puzzle& p, path how, int rounds, double seconds) noexcept;

// The same on a started work, timed by `clock` (seconds): the tests' own
// clock. A round counts the ground that it gained, none when a fault set
// the work back, and only while the work keeps the way it started on.
using seconds_clock = double (*)() noexcept;
double measure(work& w, int rounds, double seconds, seconds_clock clock) noexcept;

}  // namespace tolvane::lock
