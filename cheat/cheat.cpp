// Cheat detection: a timing test at start-up, a check at the start of every
// wait cycle, an audit before the reveal, and one reaction to a cheat.
//
// The wait is accounted against the independent clock (cheat/clock.h), which
// nothing in Python reaches: every second drawn must have passed on it, give
// or take one. Sleeps may return late (a loaded or suspended machine, a
// stopped process) but never early, so an honest run never owes time. The
// wall clock is never consulted: it is the user's to set.
//
// The reaction, the check's count and the audit are native: rebinding the
// module globals `check` or `on_cheat` leaves them as they are, and a wait
// that skipped the genuine check fails the audit.
#include "cheat/cheat.h"

#include "cheat/clock.h"
#include "cheat/draws.h"
#include "host/module.h"
#include "host/platform.h"

namespace tolvane {
namespace {

State& S = state();

constexpr double startup_seconds = 0.2;  // the start-up test's sleep, owed like a draw
// The start-up sleep may measure this much short: at least two steps of the
// coarsest independent clock (Windows' 15.6 ms tick).
constexpr double startup_slack = 0.04;
constexpr double clock_slack = 1.0;      // seconds any clock may disagree by
constexpr long min_draw = 1, max_draw = 10;

struct Reading {
    double boot = 0, mono = 0;  // the independent clock and time.monotonic
};

// What cheat detection knows of the current wait, from its start-up test on.
struct Watch {
    double boot_start = 0, mono_start = 0;  // the clocks at the start-up test
    Reading after_start;                    // the clocks after its sleep
    long long drawn = 0;                    // seconds drawn and accounted so far
    long long draws = 0;                    // how many draws that sum holds
    long checks = 0;                        // runs of the genuine check
};

Watch watch;

// Reads time.monotonic() through the module global `time`, or sets *ok to false.
double read_monotonic(bool* ok) noexcept {
    ref fn = global_attr(S.name.time, S.name.monotonic);
    ref value = fn ? ref::steal(PyObject_CallNoArgs(fn.ptr())) : ref{};
    double seconds = value ? PyFloat_AsDouble(value.ptr()) : -1.0;
    *ok = value && !(seconds == -1.0 && PyErr_Occurred());
    return seconds;
}

int read_clocks(Reading* now) noexcept {
    if (independent_clock(&now->boot) < 0) return -1;
    bool ok;
    now->mono = read_monotonic(&ok);
    return ok ? 0 : -1;
}

// 1 when kernel32.IsDebuggerPresent() says so, 0 if not, -1 on failure.
int debugger_present() noexcept {
    ref fn = global_attr(S.name.kernel32, S.name.IsDebuggerPresent);
    ref answer = fn ? ref::steal(PyObject_CallNoArgs(fn.ptr())) : ref{};
    return answer ? PyObject_IsTrue(answer.ptr()) : -1;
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

// The reaction, called directly, whatever the module global says. Always -1.
int cheat() noexcept {
    static_cast<void>(on_cheat(nullptr, nullptr));
    return -1;
}

// Adds the draw bound to `r` to the account: 0 when added, 1 when it is no
// draw of ours, -1 on failure.
int account_draw() noexcept {
    ref r = global(S.name.r);
    if (!r) return -1;
    if (!PyLong_Check(r.ptr())) return 1;
    int overflow;
    long draw = PyLong_AsLongAndOverflow(r.ptr(), &overflow);
    if (draw == -1 && PyErr_Occurred()) return -1;
    if (overflow || draw < min_draw || draw > max_draw) return 1;
    watch.drawn += draw;
    ++watch.draws;
    return 0;
}

// True when the wait so far cannot have been an honest one.
bool wait_broken(const Reading& now) noexcept {
    double boot = now.boot - watch.boot_start;
    double mono = now.mono - watch.mono_start;
    double owed = startup_seconds + static_cast<double>(watch.drawn);
    return owed > boot + clock_slack || mono > boot + clock_slack ||
           draws_too_small(watch.drawn, watch.draws);
}

// Each cycle's check settles the previous cycle's draw: `r` is read here.
PyObject* check(PyObject*, PyObject*) noexcept {
    Reading now;
    if (read_clocks(&now) < 0) return fail("tolvane.check", 40);
    int found = debugger_present();
    if (found < 0 || (found && cheat() < 0)) return fail("tolvane.check", 41);
    found = watch.checks > 0 ? account_draw() : 0;
    if (found < 0 || (found && cheat() < 0)) return fail("tolvane.check", 42);
    if (wait_broken(now) && cheat() < 0) return fail("tolvane.check", 43);
    ++watch.checks;
    Py_RETURN_NONE;
}

int bind_library(handle name) noexcept {
    ref library = load_library(name);
    return library ? bind(name, library) : -1;
}

}  // namespace

PyMethodDef on_cheat_def = {"on_cheat", on_cheat, METH_NOARGS, nullptr};
PyMethodDef check_def = {"check", check, METH_NOARGS, nullptr};

int bind_kernel32() noexcept { return bind_library(S.name.kernel32); }
int bind_user32() noexcept { return bind_library(S.name.user32); }

// Starts a new wait's account and sleeps 0.2 s: a sleep that comes back
// early, or a monotonic clock that runs ahead of the independent one, means
// the wait is being tampered with.
int start_watch() noexcept {
    watch = Watch{};
    Reading start;
    if (read_clocks(&start) < 0) return -1;
    watch.boot_start = start.boot;
    watch.mono_start = start.mono;
    ref sleep = global_attr(S.name.time, S.name.sleep);
    if (!sleep) return -1;
    return ref::steal(PyObject_Call(sleep.ptr(), S.startup_sleep_args.ptr(), nullptr)) ? 0 : -1;
}

int read_watch() noexcept { return read_clocks(&watch.after_start); }

int judge_start() noexcept {
    int debugger = debugger_present();
    if (debugger < 0) return -1;
    const Reading& now = watch.after_start;
    bool cheated = debugger || now.boot - watch.boot_start < startup_seconds - startup_slack ||
                   wait_broken(now);
    return cheated ? cheat() : 0;
}

// The last draw is settled here, as a next check would: then every cycle
// must have run the genuine check, the whole wait must add up, and no
// tracer may be attached.
int audit_wait(long cycles) noexcept {
    Reading now;
    if (read_clocks(&now) < 0) return -1;
    int bad_draw = account_draw();
    if (bad_draw < 0) return -1;
    int tracer = tracer_attached();
    if (tracer < 0) return -1;
    bool cheated = bad_draw || tracer || watch.checks != cycles || wait_broken(now);
    return cheated ? cheat() : 0;
}

}  // namespace tolvane
