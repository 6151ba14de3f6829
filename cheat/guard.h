// The guard: every rule that ends a run as a cheat, each a named predicate
// with its tolerance beside it, in one table (guard.cpp). The start-up
// test, each check and the audit gather what they saw into one `evidence`
// and ask the table once.
#pragma once

#include "cheat/clock.h"

#include <cstddef>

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
    long cycles = -1;            // alarm lines shown before this judgement; -1 at start-up
};

struct rule {
    const char* name;
    double tolerance;
    bool (*broken)(const evidence&, double tolerance) noexcept;
    // What broke it, as figures for a person to read: one clause, no period.
    void (*figures)(const evidence&, double tolerance, char* out, std::size_t size) noexcept;
};

// The first rule that the evidence breaks, or null.
const rule* broken_rule(const evidence& seen) noexcept;

// The line that names a broken rule and the figures that broke it, with its
// newline: 'tolvane: the rule "NAME" fired (FIGURES; WHEN)'.
void rule_line(const rule& broken, const evidence& seen, char* out, std::size_t size) noexcept;

// Says that line on standard error, after the cheat line. The rules are
// public (the design guide's table): naming one tells a cheater nothing,
// and lets a player whose honest run was stopped tell us why.
void name_rule(const rule& broken, const evidence& seen) noexcept;

}  // namespace tolvane
