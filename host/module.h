// The module definition and its execution step, and the seam through which
// the execution step reaches the module's own code above host/.
#pragma once

#include "host/failure.h"
#include "host/ref.h"

#include <span>

// The module definition, for the program's entry and for any interpreter
// that imports the module.
PyMODINIT_FUNC PyInit_tolvane(void) noexcept;

namespace tolvane {

// Set to 1 by the program's entry before it asks for the module definition;
// the execution step then names the module "__main__".
extern int module_is_main;

// The module's one-time initialisation alone, without its top-level
// sequence: for tools that call the module's functions. 0, or -1 with an
// exception pending.
int prepare_module(PyObject* module) noexcept;

// --- Above host/ ------------------------------------------------------------
// Defined by the module's parts; host calls them and includes none of them.

// One part of the module (the sequence, the cipher, cheat detection): how it
// makes its slice of the module state, in two of the execution step's
// steps. Each answers 0, or -1 with an exception pending.
struct part {
    int (*make_names)() noexcept;      // its names, texts and numbers
    int (*make_constants)() noexcept;  // its code objects and argument tuples
};

struct program {
    std::span<const part* const> parts;  // in the order their state is made
    failure (*run)() noexcept;           // the top-level sequence and the reveal
};

// The module's top level (story/sequence.cpp).
extern const program top_level;

}  // namespace tolvane
