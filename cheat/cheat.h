// Cheat detection: guards the wait and the reveal against debuggers and
// acceleration. What the rest of the module sees of it.
#pragma once

#include "host/module.h"
#include "host/ref.h"

namespace tolvane {

extern const part cheat_part;

// The statements that cheat detection adds to the top-level sequence. Each
// answers 0, or -1 with an exception pending.

// The module globals `kernel32` and `user32`: the system libraries.
int bind_kernel32() noexcept;
int bind_user32() noexcept;

// The function objects `on_cheat` and `check`, bound as module globals.
int define_on_cheat() noexcept;
int define_check() noexcept;

// The start-up timing test, statement by statement: a new wait's account
// and a 0.2 s sleep between two readings of the clocks; then the readings
// after the sleep; then the verdict.
int start_watch() noexcept;
int read_watch() noexcept;
int judge_start() noexcept;

// Right after the last of `cycles` wait cycles: confirms that the wait took
// place before anything is revealed.
int audit_wait(long cycles) noexcept;

}  // namespace tolvane
