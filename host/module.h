// The module's process-wide state and the operations that all of its code shares.
#pragma once

#include "host/ref.h"

#include <cstdint>
#include <map>
#include <utility>

// The module definition, for the program's entry and for any interpreter
// that imports the module.
PyMODINIT_FUNC PyInit_tolvane(void) noexcept;

namespace tolvane {

// Set to 1 by the program's entry before it asks for the module definition;
// the execution step then names the module "__main__".
extern int module_is_main;

// Interned identifiers, made and hashed once at initialisation.
struct Names {
    ref base64, b64decode, b64d, random, time, sys, ctypes, os;
    ref encrypt, on_cheat, check, i, r, randint, sleep, getpid, end;
    ref Random, decode, flag;
    ref message, key, seed, rnd, n, modified, kl, now;
    ref dunder_name, dunder_main, dunder_test, tolvane, print, range;
    ref kernel32, user32, windll, IsDebuggerPresent, MessageBoxW;
    ref monotonic;
};

// Text constants, not interned.
struct Texts {
    ref file, banner, scan_start, scan_done, story, pid, alarm_prefix, alarm_suffix;
    ref cr, newline, ciphertext, key, cheat, cheat_caption;
};

struct State {
    std::int64_t interpreter_id = -1;
    ref module, dict, builtins;
    ref empty_tuple, empty_bytes, empty_text;
    Names name;
    Texts text;
    ref zero, one, ten, seed;
    ref three;          // the exit status of a detected cheat
    ref startup_sleep;  // seconds that the start-up timing test sleeps
    ref banner_args, scan_start_args, scan_done_args, story_args, draw_args, reveal_args;
    ref startup_sleep_args, cheat_box_args;
    ref alarm_kwnames;  // ("end",) for the alarm line's keyword
    ref encrypt_code, on_cheat_code, check_code;
    ref print;
    // Code objects of traceback entries, by function name and source line.
    std::map<std::pair<const char*, int>, ref> traceback_code;

    // Whether the state is to be dropped when the running interpreter ends.
    bool dropped_at_exit = false;
    // The states of interpreters that have ended, set aside untouched.
    State* forgotten = nullptr;
};

// Made on first use and never destroyed: the module state lives until the
// process ends, past the interpreter's own shut-down.
State& state() noexcept;

// The module's one-time initialisation alone, without its top-level
// sequence: for tools that call the module's functions. 0, or -1 with an
// exception pending.
int prepare_module(PyObject* module) noexcept;

// Shared module operations. Each returns a new reference, or null with an
// exception pending.
ref import(handle name, handle fromlist = {}) noexcept;
ref import_from(handle module, handle name) noexcept;
ref global(handle name) noexcept;
ref builtin(handle name) noexcept;
// Attribute `attr` of the module global `name`, both read afresh.
ref global_attr(handle name, handle attr) noexcept;
// Binds a module global; -1 with an exception pending on failure.
int bind(handle name, handle value) noexcept;

// Adds one entry to the pending exception's traceback.
void add_traceback(const char* function, int line) noexcept;

// The module's own function objects.
ref make_function(PyMethodDef* def, handle qualname, handle module_name, handle globals,
                  handle code) noexcept;
int ready_function_type() noexcept;

// Version comparison against the interpreter's runtime version text.
// Returns true when `runtime` matches the compile-time "major.minor".
bool version_matches(const char* compiled, const char* runtime) noexcept;
// The runtime short version: at most four characters of digits and one dot.
void short_version(const char* runtime, char out[5]) noexcept;
// The version test against a runtime version text: warns when it is not
// this build's minor version. 0, or -1 when a filter made the warning an
// exception, which is then pending.
int test_version(const char* runtime) noexcept;
// Where the execution step takes the runtime version text from:
// Py_GetVersion, unless a test stands in another runtime.
extern const char* (*runtime_version)();

}  // namespace tolvane
