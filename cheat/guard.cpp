// The guard's rules, in the order they are asked. The first that breaks
// ends the run as a cheat (cheat.cpp), and its name and figures follow the
// cheat line on standard error.
#include "cheat/guard.h"

#include "cheat/draws.h"
#include "cheat/state.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

namespace tolvane {
namespace {

using from = clock_reading::from;

// Figures: each rule's, for the line that names it.
void say(char* out, std::size_t size, const char* text) noexcept {
    std::snprintf(out, size, "%s", text);
}

// Nanoseconds as seconds, every digit: the clocks' own figures.
struct seconds_text {
    char text[32];
    explicit seconds_text(std::int64_t ns) noexcept {
        std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(ns / 1'000'000'000),
                      static_cast<long long>(ns % 1'000'000'000));
    }
};

bool tracer(const evidence& seen, double) noexcept { return seen.tracer; }

void tracer_figures(const evidence&, double, char* out, std::size_t size) noexcept {
    say(out, size, "the program's TracerPid is not 0");
}

bool witness_gone(const evidence& seen, double) noexcept {
    return seen.clock.source == from::gone;
}

void gone_figures(const evidence&, double, char* out, std::size_t size) noexcept {
    say(out, size, "no answer: its socket closed");
}

bool witness_traced(const evidence& seen, double) noexcept {
    return seen.clock.source == from::traced;
}

void traced_figures(const evidence&, double, char* out, std::size_t size) noexcept {
    say(out, size, "the witness's TracerPid is not 0");
}

bool witness_malformed(const evidence& seen, double) noexcept {
    return seen.clock.source == from::malformed;
}

void malformed_figures(const evidence&, double, char* out, std::size_t size) noexcept {
    say(out, size, "its answer is no time");
}

bool own_malformed(const evidence& seen, double) noexcept { return !seen.clock.own_valid; }

void own_malformed_figures(const evidence&, double, char* out, std::size_t size) noexcept {
    say(out, size, "the process's own reading is no time");
}

// The witness and the process read the same kernel clock in the same time
// namespace, the witness between the process's two readings: apart only by
// the clock's step. A stall anywhere between them only widens the bracket.
bool witness_outside_own(const evidence& seen, double tolerance) noexcept {
    const clock_reading& c = seen.clock;
    if (c.source != from::witness || !c.own_read) return false;
    auto slack = static_cast<std::int64_t>(tolerance * 1e9);
    return c.witness_ns < c.before_ns - slack || c.witness_ns > c.after_ns + slack;
}

void outside_figures(const evidence& seen, double, char* out, std::size_t size) noexcept {
    const clock_reading& c = seen.clock;
    std::snprintf(out, size, "witness %s s, own readings %s to %s s",
                  seconds_text(c.witness_ns).text, seconds_text(c.before_ns).text,
                  seconds_text(c.after_ns).text);
}

bool short_start(const evidence& seen, double tolerance) noexcept {
    return seen.startup_sleep >= 0 && seen.startup_sleep < startup_seconds - tolerance;
}

void short_start_figures(const evidence& seen, double tolerance, char* out,
                         std::size_t size) noexcept {
    std::snprintf(out, size, "slept %.6f s of %g s, tolerance %g s", seen.startup_sleep,
                  startup_seconds, tolerance);
}

bool owes_time(const evidence& seen, double tolerance) noexcept {
    return seen.account->debt > tolerance;
}

void owes_figures(const evidence& seen, double tolerance, char* out, std::size_t size) noexcept {
    std::snprintf(out, size, "owes %.6f s, tolerance %g s", seen.account->debt, tolerance);
}

bool foreign_draw(const evidence& seen, double) noexcept { return seen.foreign_draw; }

void foreign_figures(const evidence&, double, char* out, std::size_t size) noexcept {
    say(out, size, "r is no whole number from 1 to 10");
}

bool small_draws(const evidence& seen, double tolerance) noexcept {
    return draws_too_small(seen.account->drawn, seen.account->draws, tolerance);
}

void small_figures(const evidence& seen, double tolerance, char* out, std::size_t size) noexcept {
    std::snprintf(out, size, "%lld s in %lld draws, tolerance %g standard deviations",
                  seen.account->drawn, seen.account->draws, tolerance);
}

bool unchecked(const evidence& seen, double) noexcept { return seen.unchecked_cycles != 0; }

void unchecked_figures(const evidence& seen, double, char* out, std::size_t size) noexcept {
    std::snprintf(out, size, "%ld checks for %ld cycles", seen.cycles - seen.unchecked_cycles,
                  seen.cycles);
}

// Tolerances in seconds, but for the draws' (standard deviations).
constexpr rule guard[] = {
    {"tracer attached", 0, tracer, tracer_figures},
    {"witness silent", 0, witness_gone, gone_figures},
    {"witness traced", 0, witness_traced, traced_figures},
    {"witness answer no time", 0, witness_malformed, malformed_figures},
    {"own clock no time", 0, own_malformed, own_malformed_figures},
    // 1 ms: far above the clock's step, far below a sleep's worth.
    {"witness outside own readings", 0.001, witness_outside_own, outside_figures},
    // At least two ticks of the coarsest clock (Windows' 15.6 ms).
    {"start-up sleep short", 0.04, short_start, short_start_figures},
    // A cycle's lateness pays for no other: an honest wait owes under a step.
    {"wait owes time", 1.0, owes_time, owes_figures},
    {"draw not ours", 0, foreign_draw, foreign_figures},
    {"draws too small", 8.0, small_draws, small_figures},
    {"cycles unchecked", 0, unchecked, unchecked_figures},
};

}  // namespace

void rule_line(const rule& broken, const evidence& seen, char* out, std::size_t size) noexcept {
    char figures[160];
    broken.figures(seen, broken.tolerance, figures, sizeof figures);
    if (seen.cycles < 0) {
        std::snprintf(out, size, "tolvane: the rule \"%s\" fired (%s; at start-up)\n", broken.name,
                      figures);
    } else {
        std::snprintf(out, size, "tolvane: the rule \"%s\" fired (%s; after %ld cycle%s)\n",
                      broken.name, figures, seen.cycles, seen.cycles == 1 ? "" : "s");
    }
}

void name_rule(const rule& broken, const evidence& seen) noexcept {
    char line[320];
    rule_line(broken, seen, line, sizeof line);
    PySys_WriteStderr("%s", line);
}

const rule* broken_rule(const evidence& seen) noexcept {
    for (const rule& r : guard) {
        if (r.broken(seen, r.tolerance)) return &r;
    }
    return nullptr;
}

}  // namespace tolvane
