// Cheat detection: guards the wait and the reveal against debuggers and
// acceleration.
#pragma once

#include "host/ref.h"

namespace tolvane {

extern PyMethodDef on_cheat_def;
extern PyMethodDef check_def;

// Each returns 0 when done, or the failing statement's source line with an
// exception pending.
int bind_libraries() noexcept;
int startup_test() noexcept;
// Right after the last of `cycles` wait cycles: confirms that the wait took
// place before anything is revealed.
int audit_wait(long cycles) noexcept;

// 1 when a debugger or another tracer is attached, 0 if not, -1 with an
// exception pending.
int tracer_attached() noexcept;

}  // namespace tolvane
