// Cheat detection: a timing test at start-up, a check at the start of every
// wait cycle, an audit before the reveal, and one reaction to a cheat.
//
// Who it stands against: the player runs the program as an ordinary user and
// may set its environment, preload libraries or load them through ctypes,
// install seccomp filters, use unprivileged user and time namespaces, edit
// every file of the package but the program's own, attach tracers and run
// other processes as the same user. Code of the player's inside the process
// may forge every clock the process reads; the wait is therefore timed by
// the witness (host/witness.h), a process of the program's own that such
// code never entered. Out of reach by design: code that impersonates the
// program's own parts (reverse engineering, the puzzle's own way), a
// supervisor that answers the witness's clocks too (a machine whose clocks
// the player warps), and root.
//
// The wait is accounted on that boot clock (cheat/clock.h), cycle by cycle:
// each check settles the cycle before it. A cycle's credit is the time the
// clock shows to have passed, but never more than its draw and a grace of
// one clock step; what it falls short of its draw is owed, and the debt may
// never exceed a second. Time beyond a draw (a stopped process, a suspend,
// a slow reader) pays for no later cycle, and the debt never goes below
// zero, so nothing is banked and no stall is ever a cheat.
//
// Why an honest run never owes a clock step s (the grace is at least s):
// readings are rounded down to the step, r_i = t_i - q_i with q_i in
// [0, s), and a sleep never returns early, so the draw d_i <= t_i - t_{i-1}
// and d_i - e_i <= q_i - q_{i-1}, where e_i = r_i - r_{i-1}. As
// q_i - q_{i-1} > -s, each cycle adds max(d_i - e_i, -s) <= q_i - q_{i-1} to
// the debt, and with the debt never below zero it is, after cycle n, the
// largest sum over the cycles k+1..n: at most q_n - q_k < s. On Linux s is
// a nanosecond; on Windows' 15.625 ms tick the same sum stays under one
// tick, and the slack of a second stands far above both.
//
// Every rule is one row of the guard's table (cheat/guard.cpp). The
// reaction, the check's count and the audit are native: rebinding the
// module globals `check` or `on_cheat` leaves them as they are, and a wait
// that skipped the genuine check fails the audit.
#include "cheat/cheat.h"

#include "cheat/clock.h"
#include "cheat/guard.h"
#include "cheat/state.h"
#include "host/function.h"

#include <algorithm>

namespace tolvane {
namespace {

cheat_state& S = cheat_slice();
wait_account& watch = S.wait;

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

// 1 when kernel32.IsDebuggerPresent() says so, 0 if not, -1 on failure.
int debugger_present() noexcept {
    ref fn = global_attr(S.name.kernel32, S.name.IsDebuggerPresent);
    ref answer = fn ? ref::steal(PyObject_CallNoArgs(fn.ptr())) : ref{};
    return answer ? PyObject_IsTrue(answer.ptr()) : -1;
}

// kernel32.IsDebuggerPresent() through the module global, then our own
// probe, which no rebinding reaches: 1 when either finds a tracer, 0 if
// not, -1 on failure. Where the global still holds our stand-in, the call
// has just run the probe: its answer is taken rather than asked again.
int tracer_found() noexcept {
    tracer_answers before = tracer_answered();
    int said = debugger_present();
    if (said != 0) return said;
    tracer_answers after = tracer_answered();
    return after.count != before.count ? after.last : tracer_attached();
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

// The reaction, called directly, whatever the module global says, when a
// rule of the guard breaks, then the rule's name and figures after the
// cheat line: 0 when none breaks, else -1.
int judge(const evidence& seen) noexcept {
    const rule* broken = broken_rule(seen);
    if (!broken) return 0;
    static_cast<void>(on_cheat(nullptr, nullptr));
    name_rule(*broken, seen);
    return -1;
}

// Reads the draw bound to `r` into `draw` and adds it to the sum: 0 when
// added, 1 when it is no draw of ours, -1 on failure.
int take_draw(long* draw) noexcept {
    ref r = global(S.name.r);
    if (!r) return -1;
    if (!PyLong_Check(r.ptr())) return 1;
    int overflow;
    *draw = PyLong_AsLongAndOverflow(r.ptr(), &overflow);
    if (*draw == -1 && PyErr_Occurred()) return -1;
    if (overflow || *draw < min_draw || *draw > max_draw) return 1;
    watch.drawn += *draw;
    ++watch.draws;
    return 0;
}

// Settles the cycle that ends at `now` and asked its sleep for `draw`
// seconds: its credit, and what it owes.
void settle(const clock_reading& now, double draw) noexcept {
    const clock_reading& last = watch.settled;
    double credit = std::min(now.boot - last.boot, draw + clock_grace);
    watch.debt = std::max(0.0, watch.debt + draw - credit);
    watch.settled = now;
}

evidence seen_now(const clock_reading& now) noexcept {
    evidence seen;
    seen.account = &watch;
    seen.clock = now;
    return seen;
}

// Each cycle's check settles the previous cycle's draw, `r`; the first
// settles the time since the start-up test, which drew nothing.
PyObject* check(PyObject*, PyObject*) noexcept {
    clock_reading now;
    if (read_clock(&now) < 0) return check_spec.fail(40);
    evidence seen = seen_now(now);
    seen.cycles = watch.checks;
    int found = tracer_found();
    if (found < 0) return check_spec.fail(41);
    seen.tracer = found != 0;
    long draw = 0;
    found = watch.checks > 0 ? take_draw(&draw) : 0;
    if (found < 0) return check_spec.fail(42);
    seen.foreign_draw = found != 0;
    settle(now, static_cast<double>(draw));
    if (judge(seen) < 0) return check_spec.fail(43);
    ++watch.checks;
    Py_RETURN_NONE;
}

}  // namespace

const part cheat_part = {make_names_and_numbers, make_constants};

int define_on_cheat() noexcept { return define(on_cheat_spec, S.on_cheat_code); }
int define_check() noexcept { return define(check_spec, S.check_code); }

// Starts a new wait's account and sleeps 0.2 s: the first time the clock
// is read, and the first question to the witness.
int start_watch() noexcept {
    watch = wait_account{};
    clock_reading start;
    if (read_clock(&start) < 0) return -1;
    watch.start = watch.settled = start;
    ref sleep = global_attr(S.name.time, S.name.sleep);
    if (!sleep) return -1;
    return ref::steal(PyObject_Call(sleep.ptr(), S.startup_sleep_args.ptr(), nullptr)) ? 0 : -1;
}

int read_watch() noexcept { return read_clock(&watch.after_start); }

// The start-up sleep is settled as a cycle of its own. The reading before
// it is judged here too.
int judge_start() noexcept {
    int tracer = tracer_found();
    if (tracer < 0) return -1;
    const clock_reading& now = watch.after_start;
    evidence before = seen_now(watch.start);
    evidence seen = seen_now(now);
    seen.tracer = tracer != 0;
    seen.startup_sleep = now.boot - watch.start.boot;
    settle(now, startup_seconds);
    return judge(before) < 0 ? -1 : judge(seen);
}

// The last draw is settled here, as a next check would: then every cycle
// must have run the genuine check, the whole wait must add up, and no
// tracer may be attached.
int audit_wait(long cycles) noexcept {
    clock_reading now;
    if (read_clock(&now) < 0) return -1;
    evidence seen = seen_now(now);
    long draw = 0;
    int found = take_draw(&draw);
    if (found < 0) return -1;
    seen.foreign_draw = found != 0;
    if (!seen.foreign_draw) settle(now, static_cast<double>(draw));
    int tracer = tracer_attached();
    if (tracer < 0) return -1;
    seen.tracer = tracer != 0;
    seen.unchecked_cycles = cycles - watch.checks;
    seen.cycles = cycles;
    return judge(seen);
}

}  // namespace tolvane
