// The guard's rules, in the order they are asked. The first that breaks
// ends the run as a cheat (cheat.cpp); its name reaches standard error only
// in the rehearsal build.
#include "cheat/guard.h"

#include "cheat/draws.h"
#include "cheat/state.h"

#include <cstdint>
#include <iterator>

namespace tolvane {
namespace {

using from = clock_reading::from;

bool tracer(const evidence& seen, double) noexcept { return seen.tracer; }

bool witness_gone(const evidence& seen, double) noexcept {
    return seen.clock.source == from::gone;
}

bool witness_traced(const evidence& seen, double) noexcept {
    return seen.clock.source == from::traced;
}

bool witness_malformed(const evidence& seen, double) noexcept {
    return seen.clock.source == from::malformed;
}

bool own_malformed(const evidence& seen, double) noexcept { return !seen.clock.own_valid; }

// The witness and the process read the same kernel clock in the same time
// namespace, the witness between the process's two readings: apart only by
// the clock's step. A stall anywhere between them only widens the bracket.
bool witness_outside_own(const evidence& seen, double tolerance) noexcept {
    const clock_reading& c = seen.clock;
    if (c.source != from::witness || !c.own_read) return false;
    auto slack = static_cast<std::int64_t>(tolerance * 1e9);
    return c.witness_ns < c.before_ns - slack || c.witness_ns > c.after_ns + slack;
}

bool short_start(const evidence& seen, double tolerance) noexcept {
    return seen.startup_sleep >= 0 && seen.startup_sleep < startup_seconds - tolerance;
}

bool owes_time(const evidence& seen, double tolerance) noexcept {
    return seen.account->debt > tolerance;
}

bool foreign_draw(const evidence& seen, double) noexcept { return seen.foreign_draw; }

bool small_draws(const evidence& seen, double tolerance) noexcept {
    return draws_too_small(seen.account->drawn, seen.account->draws, tolerance);
}

bool unchecked(const evidence& seen, double) noexcept { return seen.unchecked_cycles != 0; }

// Tolerances in seconds, but for the draws' (standard deviations).
constexpr rule guard[] = {
    {"tracer attached", 0, tracer},
    {"witness silent", 0, witness_gone},
    {"witness traced", 0, witness_traced},
    {"witness answer no time", 0, witness_malformed},
    {"own clock no time", 0, own_malformed},
    // 1 ms: far above the clock's step, far below a sleep's worth.
    {"witness outside own readings", 0.001, witness_outside_own},
    // At least two ticks of the coarsest clock (Windows' 15.6 ms).
    {"start-up sleep short", 0.04, short_start},
    // A cycle's lateness pays for no other: an honest wait owes under a step.
    {"wait owes time", 1.0, owes_time},
    {"draw not ours", 0, foreign_draw},
    {"draws too small", 8.0, small_draws},
    {"cycles unchecked", 0, unchecked},
};

}  // namespace

// The rehearsal build is the one whose clock takes no witness.
void name_rule(const char* name) noexcept {
    if (!clock_takes_witness) PySys_FormatStderr("tolvane rehearsal: the rule \"%s\" fired\n", name);
}

const rule* broken_rule(const evidence& seen) noexcept {
    for (const rule& r : guard) {
        if (r.broken(seen, r.tolerance)) return &r;
    }
    return nullptr;
}

}  // namespace tolvane
