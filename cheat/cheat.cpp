// Cheat detection: a timing test at start-up, a check at the start of every
// wait cycle, and one reaction to a detected cheat.
//
// Every clock is read through the `time` module at each use, so that one
// patched function alone (a no-op sleep, say) shows up against the others.
// A sleep that returns late is never a cheat: a loaded or suspended machine
// does that. Only an early return, a clock running ahead, or a tracer is.
#include "cheat/cheat.h"

#include "host/module.h"
#include "host/platform.h"

namespace tolvane {
namespace {

State& S = state();

constexpr double startup_sleep_min = 0.19;    // of the 0.2 s start-up sleep
constexpr double startup_ahead = 0.5;         // seconds monotonic over wall
constexpr double early_return_slack = 0.25;   // seconds a cycle may come short
constexpr double ahead_rate = 0.05;           // monotonic ahead of wall, relative
constexpr double ahead_slack = 60.0;          // ... plus absolute seconds

// Reads time.<clock>() as a float, or sets *ok to false.
double read_clock(handle clock, bool* ok) noexcept {
    ref fn = global_attr(S.name.time, clock);
    ref value = fn ? ref::steal(PyObject_CallNoArgs(fn.ptr())) : ref{};
    double seconds = value ? PyFloat_AsDouble(value.ptr()) : -1.0;
    *ok = value && !(seconds == -1.0 && PyErr_Occurred());
    return seconds;
}

// 1 when kernel32.IsDebuggerPresent() says so, 0 if not, -1 on failure.
int debugger_present() noexcept {
    ref fn = global_attr(S.name.kernel32, S.name.IsDebuggerPresent);
    ref answer = fn ? ref::steal(PyObject_CallNoArgs(fn.ptr())) : ref{};
    return answer ? PyObject_IsTrue(answer.ptr()) : -1;
}

// Calls the module global on_cheat(), which ends the run.
int cheat() noexcept {
    ref on_cheat = global(S.name.on_cheat);
    ref result = on_cheat ? ref::steal(PyObject_CallNoArgs(on_cheat.ptr())) : ref{};
    return result ? 0 : -1;
}

PyObject* fail(const char* function, int line) noexcept {
    add_traceback(function, line);
    return nullptr;
}

PyObject* on_cheat(PyObject*, PyObject*) noexcept {
    ref box = global_attr(S.name.user32, S.name.MessageBoxW);
    if (!box || !ref::steal(PyObject_Call(box.ptr(), S.cheat_box_args.ptr(), nullptr))) {
        return fail("tolvane.on_cheat", 36);
    }
    // Ends the process with status 3 through a normal shut-down, no traceback.
    PyErr_SetObject(PyExc_SystemExit, S.three.ptr());
    return fail("tolvane.on_cheat", 37);
}

// Did the previous cycle end sooner than its draw allows?
int returned_early(double now) noexcept {
    if (!S.has_previous_check) return 0;
    ref r = global(S.name.r);
    double draw = r ? PyFloat_AsDouble(r.ptr()) : -1.0;
    if (!r || (draw == -1.0 && PyErr_Occurred())) return -1;
    return now - S.previous_check < draw - early_return_slack;
}

// Has the monotonic clock run ahead of the wall clock since start-up?
int clock_ahead(double now) noexcept {
    bool ok;
    double wall = read_clock(S.name.time, &ok);
    if (!ok) return -1;
    double mono_elapsed = now - S.startup_monotonic;
    double wall_elapsed = wall - S.startup_wall;
    return mono_elapsed > wall_elapsed * (1.0 + ahead_rate) + ahead_slack;
}

PyObject* check(PyObject*, PyObject*) noexcept {
    bool ok;
    double now = read_clock(S.name.monotonic, &ok);
    if (!ok) return fail("tolvane.check", 40);
    int found = debugger_present();
    if (found < 0 || (found && cheat() < 0)) return fail("tolvane.check", 41);
    found = returned_early(now);
    if (found < 0 || (found && cheat() < 0)) return fail("tolvane.check", 42);
    found = clock_ahead(now);
    if (found < 0 || (found && cheat() < 0)) return fail("tolvane.check", 43);
    S.previous_check = now;
    S.has_previous_check = true;
    Py_RETURN_NONE;
}

int bind_library(handle name) noexcept {
    ref library = load_library(name);
    return library ? bind(name, library) : -1;
}

}  // namespace

PyMethodDef on_cheat_def = {"on_cheat", on_cheat, METH_NOARGS, nullptr};
PyMethodDef check_def = {"check", check, METH_NOARGS, nullptr};

int bind_libraries() noexcept {
    if (bind_library(S.name.kernel32) < 0) return 32;
    if (bind_library(S.name.user32) < 0) return 33;
    return 0;
}

// Sleeps 0.2 s and measures it on both clocks: a sleep that returns early or
// a monotonic clock that runs ahead mean the wait is being tampered with.
int startup_test() noexcept {
    bool ok_mono, ok_wall;
    S.has_previous_check = false;  // a new wait begins: no earlier cycle counts
    S.startup_monotonic = read_clock(S.name.monotonic, &ok_mono);
    S.startup_wall = ok_mono ? read_clock(S.name.time, &ok_wall) : 0.0;
    if (!ok_mono || !ok_wall) return 47;
    ref sleep = global_attr(S.name.time, S.name.sleep);
    if (!sleep || !ref::steal(PyObject_Call(sleep.ptr(), S.startup_sleep_args.ptr(), nullptr))) {
        return 47;
    }
    double slept_mono = read_clock(S.name.monotonic, &ok_mono) - S.startup_monotonic;
    double slept_wall = ok_mono ? read_clock(S.name.time, &ok_wall) - S.startup_wall : 0.0;
    if (!ok_mono || !ok_wall) return 48;
    int debugger = debugger_present();
    if (debugger < 0) return 49;
    // The wall clock running ahead is a suspended machine, not a cheat.
    bool cheated = debugger || slept_mono < startup_sleep_min ||
                   slept_mono - slept_wall > startup_ahead;
    return cheated && cheat() < 0 ? 49 : 0;
}

}  // namespace tolvane
