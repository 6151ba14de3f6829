// Cheat detection's slice of the module state, shared by its sources.
#pragma once

#include "cheat/clock.h"
#include "host/core.h"

#include <cerrno>

namespace tolvane {

// What cheat detection knows of the current wait, from its start-up test on.
struct wait_account {
    clock_reading start;        // the clock at the start-up test, before its sleep
    clock_reading after_start;  // the clock after its sleep
    clock_reading settled;      // the clock when the last cycle was settled
    double debt = 0;            // seconds slept for but not seen to pass; never below 0
    long long drawn = 0;        // seconds drawn and accounted so far
    long long draws = 0;        // how many draws that sum holds
    long checks = 0;            // runs of the genuine check
};

struct cheat_state {
    struct {
        ref time, monotonic, sleep, r, ctypes, windll;
        ref kernel32, user32, IsDebuggerPresent, MessageBoxW;
    } name;
    struct {
        ref cheat, caption;
    } text;
    ref zero, three;    // three: the exit status of a detected cheat
    ref startup_sleep;  // seconds that the start-up timing test sleeps
    ref startup_sleep_args, cheat_box_args;
    ref on_cheat_code, check_code;
    wait_account wait;
};

inline cheat_state& cheat_slice() noexcept {
    return slice<cheat_state>();
}

// Calls `clock` with no arguments and reads its answer as seconds. 0, or -1
// with an exception pending.
inline int read_seconds(handle clock, double* seconds) noexcept {
    ref value = ref::steal(PyObject_CallNoArgs(clock.ptr()));
    if (!value) return -1;
    *seconds = PyFloat_AsDouble(value.ptr());
    return *seconds == -1.0 && PyErr_Occurred() ? -1 : 0;
}

// A system call's -errno as an OSError that names `file` (if not null); -1.
inline int raise_errno(long error, const char* file) noexcept {
    errno = static_cast<int>(-error);
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, file);
    return -1;
}

// 1 when a debugger or another tracer is attached, 0 if not, -1 with an
// exception pending. Asked of the system by our own code: the answer cannot
// be rebound from Python.
int tracer_attached() noexcept;

// How many times tracer_attached() has answered so far, and its last answer.
// The stand-in for kernel32.IsDebuggerPresent asks it, so a check that has
// just called the stand-in through the module global need not ask again.
struct tracer_answers {
    unsigned long count = 0;
    int last = 0;
};
tracer_answers tracer_answered() noexcept;

}  // namespace tolvane
