// The guard: every rule that ends a run as a cheat, each a named predicate
// with its tolerance beside it, in one table (guard.cpp). The start-up
// test, each check and the audit gather what they saw into one `evidence`
// and ask the table once.
#pragma once

#include "cheat/clock.h"

namespace tolvane {

struct wait_account;

// The start-up test's sleep, in seconds: the first thing the witness times.
inline constexpr double startup_seconds = 0.2;

struct evidence {
    const wait_account* account = nullptr;
    clock_reading clock;         // the reading just taken
    bool tracer = false;         // a tracer is attached
    bool foreign_draw = false;   // `r` held no draw of ours
    double startup_sleep = -1;   // the start-up test only: seconds its sleep took
    long unchecked_cycles = 0;   // the audit only: cycles that ran no genuine check
};

struct rule {
    const char* name;
    double tolerance;
    bool (*broken)(const evidence&, double tolerance) noexcept;
};

// The first rule that the evidence breaks, or null.
const rule* broken_rule(const evidence& seen) noexcept;

// Names the rule that ended a run: the rehearsal build says it on standard
// error, for authors and tests; what ships says nothing beyond the cheat
// line, which tells a player nothing of the rules.
void name_rule(const char* name) noexcept;

}  // namespace tolvane
