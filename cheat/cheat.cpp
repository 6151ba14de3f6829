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
#include "cheat/state.h"
#include "host/function.h"

namespace tolvane {
namespace {

cheat_state& S = cheat_slice();
wait_account& watch = S.wait;

constexpr double startup_seconds = 0.2;  // the start-up test's sleep, owed like a draw
// The start-up sleep may measure this much short: at least two steps of the
// coarsest independent clock (Windows' 15.6 ms tick).
constexpr double startup_slack = 0.04;
constexpr double clock_slack = 1.0;      // seconds any clock may disagree by
constexpr long min_draw = 1, max_draw = 10;

const name_row rows[] = {
    {&S.name.time, "time", kind::name},
    {&S.name.monotonic, "monotonic", kind::name},
    {&S.name.sleep, "sleep", kind::name},
    {&S.name.r, "r", kind::name},
    {&S.name.ctypes, "ctypes", kind::name},
    {&S.name.windll, "windll", kind::name},
    {&S.name.kernel32, "kernel32", kind::name},
    {&S.name.user32, "user32", kind::name},
    {&S.name.IsDebuggerPresent, "IsDebuggerPresent", kind::name},
    {&S.name.MessageBoxW, "MessageBoxW", kind::name},
    {&S.text.cheat, "Cheat detected! The alarm will not ring for cheaters.", kind::text},
    {&S.text.caption, "tolvane", kind::text},
};

int make_names_and_numbers() noexcept {
    if (forget_at_exit(forget<cheat_state>) < 0 || make_names(rows) < 0) return -1;
    bool ok = made(S.zero, ref::steal(PyLong_FromLong(0))) &&
              made(S.three, ref::steal(PyLong_FromLong(3))) &&
              made(S.startup_sleep, ref::steal(PyFloat_FromDouble(startup_seconds)));
    return ok ? 0 : -1;
}

PyObject* on_cheat(PyObject*, PyObject*) noexcept;
PyObject* check(PyObject*, PyObject*) noexcept;

constexpr const char* check_locals[] = {"now"};

const function_spec on_cheat_spec = {
    {"on_cheat", on_cheat, METH_NOARGS, nullptr}, "tolvane.on_cheat", 35, {}, {},
};
const function_spec check_spec = {
    {"check", check, METH_NOARGS, nullptr}, "tolvane.check", 39, {}, check_locals,
};

int make_constants() noexcept {
    bool ok = made(S.on_cheat_code, make_code(on_cheat_spec)) &&
              made(S.check_code, make_code(check_spec)) &&
              made(S.startup_sleep_args, pack({S.startup_sleep})) &&
              made(S.cheat_box_args, pack({Py_None, S.text.cheat, S.text.caption, S.zero}));
    return ok ? 0 : -1;
}

// The independent clock, then time.monotonic() through the module global
// `time`.
int read_clocks(reading* now) noexcept {
    if (independent_clock(&now->boot) < 0) return -1;
    ref monotonic = global_attr(S.name.time, S.name.monotonic);
    return monotonic ? read_seconds(monotonic, &now->mono) : -1;
}

// 1 when kernel32.IsDebuggerPresent() says so, 0 if not, -1 on failure.
int debugger_present() noexcept {
    ref fn = global_attr(S.name.kernel32, S.name.IsDebuggerPresent);
    ref answer = fn ? ref::steal(PyObject_CallNoArgs(fn.ptr())) : ref{};
    return answer ? PyObject_IsTrue(answer.ptr()) : -1;
}

PyObject* on_cheat(PyObject*, PyObject*) noexcept {
    ref box = global_attr(S.name.user32, S.name.MessageBoxW);
    if (!box || !ref::steal(PyObject_Call(box.ptr(), S.cheat_box_args.ptr(), nullptr))) {
        return on_cheat_spec.fail(36);
    }
    // Ends the process with status 3 through a normal shut-down, no traceback.
    PyErr_SetObject(PyExc_SystemExit, S.three.ptr());
    return on_cheat_spec.fail(37);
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
bool wait_broken(const reading& now) noexcept {
    double boot = now.boot - watch.boot_start;
    double mono = now.mono - watch.mono_start;
    double owed = startup_seconds + static_cast<double>(watch.drawn);
    return owed > boot + clock_slack || mono > boot + clock_slack ||
           draws_too_small(watch.drawn, watch.draws);
}

// Each cycle's check settles the previous cycle's draw: `r` is read here.
PyObject* check(PyObject*, PyObject*) noexcept {
    reading now;
    if (read_clocks(&now) < 0) return check_spec.fail(40);
    int found = debugger_present();
    if (found < 0 || (found && cheat() < 0)) return check_spec.fail(41);
    found = watch.checks > 0 ? account_draw() : 0;
    if (found < 0 || (found && cheat() < 0)) return check_spec.fail(42);
    if (wait_broken(now) && cheat() < 0) return check_spec.fail(43);
    ++watch.checks;
    Py_RETURN_NONE;
}

}  // namespace

const part cheat_part = {make_names_and_numbers, make_constants};

int define_on_cheat() noexcept { return define(on_cheat_spec, S.on_cheat_code); }
int define_check() noexcept { return define(check_spec, S.check_code); }

// Starts a new wait's account and sleeps 0.2 s: a sleep that comes back
// early, or a monotonic clock that runs ahead of the independent one, means
// the wait is being tampered with.
int start_watch() noexcept {
    watch = wait_account{};
    reading start;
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
    const reading& now = watch.after_start;
    bool cheated = debugger || now.boot - watch.boot_start < startup_seconds - startup_slack ||
                   wait_broken(now);
    return cheated ? cheat() : 0;
}

// The last draw is settled here, as a next check would: then every cycle
// must have run the genuine check, the whole wait must add up, and no
// tracer may be attached.
int audit_wait(long cycles) noexcept {
    reading now;
    if (read_clocks(&now) < 0) return -1;
    int bad_draw = account_draw();
    if (bad_draw < 0) return -1;
    int tracer = tracer_attached();
    if (tracer < 0) return -1;
    bool cheated = bad_draw || tracer || watch.checks != cycles || wait_broken(now);
    return cheated ? cheat() : 0;
}

}  // namespace tolvane
