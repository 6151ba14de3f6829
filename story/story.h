// The module's top-level sequence, its cipher and the reveal.
#pragma once

#include "host/ref.h"

namespace tolvane {

extern PyMethodDef encrypt_def;

// Calls the built-in print with an argument tuple; -1 on failure.
int print(handle args) noexcept;

// Each returns 0 when done, or the failing statement's source line with an
// exception pending.
int run_sequence() noexcept;
int reveal() noexcept;

}  // namespace tolvane
