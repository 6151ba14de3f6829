// The shipped clock: the witness's boot-clock reading (host/witness.h),
// held between two of the process's own, each a clock_gettime system call
// made by our own instructions (or the vDSO's reading, where a filter
// refuses that call). The witness's reading alone is what the
// wait is accounted on; the own readings only flag a forgery early, and
// where no witness runs (the module imported by a stock interpreter) they
// stand alone.
#include "cheat/clock.h"

#include "cheat/state.h"
#include "host/witness.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "host/raw_syscall.h"

#include <time.h>

#include <cstdint>
#include <limits>
#endif

namespace tolvane {

const bool clock_takes_witness = true;

#ifdef _WIN32

// Milliseconds since boot, sleep and hibernation included, in ticks of the
// system timer (clock_grace).
int read_clock(clock_reading* now) noexcept {
    *now = {};
    now->boot = static_cast<double>(GetTickCount64()) / 1000.0;
    return 0;
}

#elif defined(__linux__)

namespace {

using witness::kernel_timespec;

// A time as nanoseconds, when it is one: a handler that answers the clock
// call may say anything, and a count of seconds too large to convert is
// tampering, not arithmetic to overflow.
bool to_nanoseconds(const kernel_timespec& ts, std::int64_t* ns) noexcept {
    constexpr std::int64_t billion = 1'000'000'000;
    constexpr std::int64_t max_sec = std::numeric_limits<std::int64_t>::max() / billion - 1;
    if (ts.sec < 0 || ts.sec > max_sec || ts.nsec < 0 || ts.nsec >= billion) return false;
    *ns = ts.sec * billion + ts.nsec;
    return true;
}

// The boot clock by our own system call: 0, 1 when the answer is no time,
// or -errno.
int own_reading(std::int64_t* ns) noexcept {
    kernel_timespec ts{};
#if defined(SYS_clock_gettime64)
    // 32-bit systems: the call with 64-bit seconds.
    long result = raw_syscall(SYS_clock_gettime64, CLOCK_BOOTTIME, reinterpret_cast<long>(&ts));
#else
    static_assert(sizeof(long) == 8, "the kernel's 64-bit time layout expected");
    long result = raw_syscall(SYS_clock_gettime, CLOCK_BOOTTIME, reinterpret_cast<long>(&ts));
#endif
    if (result < 0) return static_cast<int>(result);
    return to_nanoseconds(ts, ns) ? 0 : 1;
}

// The same clock through the C library (the vDSO): 0, 1 when the answer is
// no time, or -errno.
int library_reading(std::int64_t* ns) noexcept {
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -errno;
    return to_nanoseconds({now.tv_sec, now.tv_nsec}, ns) ? 0 : 1;
}

// A bracket's end: our own system call, or, where a filter refuses it (a
// container's, or the player's, to switch the bracket off), the vDSO's
// reading. Either may be forged by code in the process; a bracket that a
// forger must keep consistent with the witness is still one to keep.
int bracket_reading(std::int64_t* ns) noexcept {
    int state = own_reading(ns);
    return state < 0 ? library_reading(ns) : state;
}

// No witness: the own reading stands alone. A filter's refusal is an error.
int read_alone(clock_reading* now) noexcept {
    std::int64_t ns = 0;
    int state = own_reading(&ns);
    if (state < 0) return raise_errno(state, nullptr);
    now->own_valid = state == 0;
    now->boot = static_cast<double>(ns) / 1e9;
    return 0;
}

// The witness's answer as the reading's source and time, or -1.
int take_answer(const witness::reply& told, clock_reading* now) noexcept {
    using kind = witness::reply::kind;
    switch (told.said) {
    case kind::raised: return -1;
    case kind::failed: return raise_errno(-told.error, told.what ? told.what : "witness process");
    case kind::unstarted:
        PyErr_SetString(PyExc_RuntimeError, "the witness process could not start");
        return -1;
    case kind::gone: now->source = clock_reading::from::gone; return 0;
    case kind::traced: now->source = clock_reading::from::traced; return 0;
    case kind::time: break;
    }
    if (!to_nanoseconds(told.time, &now->witness_ns)) {
        now->source = clock_reading::from::malformed;
        return 0;
    }
    now->source = clock_reading::from::witness;
    now->boot = static_cast<double>(now->witness_ns) / 1e9;
    return 0;
}

}  // namespace

int read_clock(clock_reading* now) noexcept {
    *now = {};
    if (!witness::started()) return read_alone(now);
    int before = bracket_reading(&now->before_ns);
    witness::reply told = witness::ask();
    int after = bracket_reading(&now->after_ns);
    now->own_read = before == 0 && after == 0;
    now->own_valid = before != 1 && after != 1;
    return take_answer(told, now);
}

#else
#error "no independent clock for this system"
#endif

}  // namespace tolvane
