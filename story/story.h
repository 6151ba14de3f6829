// The module's top-level sequence, its cipher and the reveal.
#pragma once

#include "host/failure.h"
#include "host/ref.h"

namespace tolvane {

extern PyMethodDef encrypt_def;

// Calls the built-in print with an argument tuple; -1 on failure.
int print(handle args) noexcept;

// The top-level sequence, from the imports through the reveal.
failure run_top_level() noexcept;

}  // namespace tolvane
