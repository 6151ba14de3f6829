// Cheat detection: guards the wait against debuggers and acceleration.
#pragma once

#include "host/ref.h"

namespace tolvane {

extern PyMethodDef on_cheat_def;
extern PyMethodDef check_def;

// Each returns 0 when done, or the failing statement's source line with an
// exception pending.
int bind_libraries() noexcept;
int startup_test() noexcept;

}  // namespace tolvane
