// The guard's table: each rule at the edge of its tolerance, one step inside
// and one step beyond.
#include "cheat/guard.h"
#include "cheat/state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using tolvane::clock_reading;
using tolvane::evidence;

constexpr std::int64_t ms = 1'000'000;
// 86,400,000 ms is 86,400 s, so the first figure line prints this bracket as 86400.000000000 to
// 86400.010000000 s.
constexpr std::int64_t base = 86'400'000 * ms;  // a day after boot

// One row of the rule table: a change made to otherwise honest evidence, and the name that
// broken_rule must report, or null when no rule may fire.
struct guard_case {
    const char* what;
    std::function<void(evidence&, tolvane::wait_account&)> change;
    const char* fired;  // the rule's name, or null
};

// What an honest check sees: the witness's reading inside the bracket of
// the process's own, and nothing owed.
evidence honest(tolvane::wait_account& account) {
    // The witness sits 5 ms inside a 10 ms bracket. The table shows the tolerance is 1 ms beyond
    // either end: base - ms passes and base - ms - 1 fires.
    evidence seen;
    // The evidence keeps a pointer to the caller's account, so the account must outlive it. Both
    // verdict and the figure test declare the account before the evidence for this reason.
    seen.account = &account;
    seen.clock.source = clock_reading::from::witness;
    seen.clock.own_read = true;
    seen.clock.before_ns = base;
    seen.clock.witness_ns = base + 5 * ms;
    seen.clock.after_ns = base + 10 * ms;
    return seen;
}

// A null rule maps to an empty string, so each row's result and its expected name compare as
// strings in every case.
std::string verdict(const guard_case& c) {
    tolvane::wait_account account;
    evidence seen = honest(account);
    // The change is applied after honest(), so each row differs from passing evidence only in what
    // it sets.
    c.change(seen, account);
    const tolvane::rule* broken = tolvane::broken_rule(seen);
    return broken ? broken->name : "";
}

void witness_at(evidence& seen, std::int64_t ns) { seen.clock.witness_ns = ns; }

TEST(Guard, EachRuleAtItsEdge) {
    const guard_case cases[] = {
        {"an honest reading", [](evidence&, auto&) {}, nullptr},
        {"a tracer", [](evidence& e, auto&) { e.tracer = true; }, "tracer attached"},
        {"no answer", [](evidence& e, auto&) { e.clock.source = clock_reading::from::gone; },
         "witness silent"},
        {"an answer that is no time",
         [](evidence& e, auto&) { e.clock.source = clock_reading::from::malformed; },
         "witness answer no time"},
        {"an own reading that is no time", [](evidence& e, auto&) { e.clock.own_valid = false; },
         "own clock no time"},
        {"1 ms before the own reading", [](evidence& e, auto&) { witness_at(e, base - ms); },
         nullptr},
        {"1 ms and 1 ns before it", [](evidence& e, auto&) { witness_at(e, base - ms - 1); },
         "witness outside own readings"},
        {"1 ms after the second", [](evidence& e, auto&) { witness_at(e, base + 11 * ms); },
         nullptr},
        {"1 ms and 1 ns after it", [](evidence& e, auto&) { witness_at(e, base + 11 * ms + 1); },
         "witness outside own readings"},
        {"far outside, own readings refused",
         [](evidence& e, auto&) {
             // With the own readings refused, a witness an hour outside the bracket is still not
             // flagged.
             e.clock.own_read = false;
             witness_at(e, base + 3600'000 * ms);
         },
         nullptr},
        {"far outside, no witness (its own reading alone)",
         [](evidence& e, auto&) {
             // When the reading comes from the process's own clock, a witness time of 0 breaks no
             // rule.
             e.clock.source = clock_reading::from::own;
             witness_at(e, 0);
         },
         nullptr},
        {"start-up sleep 0.1601 s", [](evidence& e, auto&) { e.startup_sleep = 0.1601; }, nullptr},
        {"start-up sleep 0.1599 s", [](evidence& e, auto&) { e.startup_sleep = 0.1599; },
         "start-up sleep short"},
        {"a debt of a second", [](evidence&, auto& a) { a.debt = 1.0; }, nullptr},
        {"a debt of a second and a microsecond", [](evidence&, auto& a) { a.debt = 1.000001; },
         "wait owes time"},
        {"a draw not ours", [](evidence& e, auto&) { e.foreign_draw = true; }, "draw not ours"},
        {"100 draws of 1", [](evidence&, auto& a) { a.drawn = a.draws = 100; }, "draws too small"},
        {"a cycle without its check", [](evidence& e, auto&) { e.unchecked_cycles = 1; },
         "cycles unchecked"},
        {"a check more than cycles", [](evidence& e, auto&) { e.unchecked_cycles = -1; },
         "cycles unchecked"},
        {"a tracer and no answer: the first rule names it",
         [](evidence& e, auto&) {
             // Two rules break here. The expected name is the tracer's, not "witness silent".
             e.tracer = true;
             e.clock.source = clock_reading::from::gone;
         },
         "tracer attached"},
    };
    // c.fired is null for passing rows, so it is swapped for "" before the comparison.
    for (const guard_case& c : cases) {
        EXPECT_EQ(verdict(c), c.fired ? c.fired : "") << c.what;
    }
}

// The line that names a rule: its figures exactly, and when it fired.
TEST(Guard, NamesTheRuleWithItsFigures) {
    // Each row pairs a change with the exact text rule_line must write, trailing newline included.
    struct line_case {
        const char* what;
        std::function<void(evidence&, tolvane::wait_account&)> change;
        const char* line;
    };
    const line_case cases[] = {
        {"witness before the bracket, at start-up",
         [](evidence& e, auto&) { witness_at(e, base - 2 * ms - 7); },
         "tolvane: the rule \"witness outside own readings\" fired (witness 86399.997999993 s, "
         "own readings 86400.000000000 to 86400.010000000 s; at start-up)\n"},
        {"a debt after 3 cycles",
         [](evidence& e, auto& a) {
             // A debt of 1.25 s prints with six decimals against the 1 s tolerance. A nonzero
             // cycle count turns "at start-up" into "after 3 cycles".
             a.debt = 1.25;
             e.cycles = 3;
         },
         "tolvane: the rule \"wait owes time\" fired (owes 1.250000 s, tolerance 1 s; after 3 "
         "cycles)\n"},
        {"a short start-up sleep",
         [](evidence& e, auto&) { e.startup_sleep = 0.125; },
         "tolvane: the rule \"start-up sleep short\" fired (slept 0.125000 s of 0.2 s, tolerance "
         "0.04 s; at start-up)\n"},
        {"small draws after 1 cycle",
         [](evidence& e, auto& a) {
             // 100 s over 100 draws lies below the line of about 320.2 that test_draws gives for
             // 100 draws at 8 deviations. The single cycle prints as "1 cycle", not "cycles".
             a.drawn = a.draws = 100;
             e.cycles = 1;
         },
         "tolvane: the rule \"draws too small\" fired (100 s in 100 draws, tolerance 8 standard "
         "deviations; after 1 cycle)\n"},
        {"unchecked cycles at the audit",
         [](evidence& e, auto&) {
             // The figures print checks as cycles minus unchecked cycles: 172800 - 172799 gives "1
             // checks".
             e.cycles = 172800;
             e.unchecked_cycles = 172799;
         },
         "tolvane: the rule \"cycles unchecked\" fired (1 checks for 172800 cycles; after 172800 "
         "cycles)\n"},
        {"no answer", [](evidence& e, auto&) { e.clock.source = clock_reading::from::gone; },
         "tolvane: the rule \"witness silent\" fired (no answer: its socket closed; at "
         "start-up)\n"},
    };
    for (const line_case& c : cases) {
        tolvane::wait_account account;
        evidence seen = honest(account);
        c.change(seen, account);
        const tolvane::rule* broken = tolvane::broken_rule(seen);
        // The assert ends the case before a null rule would be dereferenced by rule_line.
        ASSERT_NE(broken, nullptr) << c.what;
        // 320 bytes is the size handed to rule_line, and it holds the longest expected line here.
        char line[320];
        tolvane::rule_line(*broken, seen, line, sizeof line);
        EXPECT_STREQ(line, c.line) << c.what;
    }
}

}  // namespace
