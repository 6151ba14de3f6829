// The shipped independent clock: time since boot, suspended time included,
// asked of the kernel directly. Preload shims (faketime and the like) replace
// clock_gettime() and the vDSO, and anything in Python can be rebound; a
// system call made by our own instructions reaches neither.
#include "cheat/clock.h"

#include "host/ref.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "cheat/raw_syscall.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#endif

namespace tolvane {

#ifdef _WIN32

// Milliseconds since boot, sleep and hibernation included. It moves in steps
// of the system timer (about 15.6 ms), so a short interval measured with it
// may come out up to one step short at each end: the start-up test's slack
// must be at least two steps.
int independent_clock(double* seconds) noexcept {
    *seconds = static_cast<double>(GetTickCount64()) / 1000.0;
    return 0;
}

#elif defined(__linux__)

namespace {

// The kernel's own layout, 64-bit fields on every architecture.
struct kernel_timespec {
    std::int64_t sec;
    std::int64_t nsec;
};

// clock_gettime(CLOCK_BOOTTIME) as a bare system call: 0 or -errno.
long boottime(kernel_timespec* ts) noexcept {
    auto out = reinterpret_cast<long>(ts);
#if defined(SYS_clock_gettime64)
    // 32-bit systems: the call with 64-bit seconds.
    return raw_syscall(SYS_clock_gettime64, CLOCK_BOOTTIME, out);
#else
    static_assert(sizeof(long) == 8, "the kernel's 64-bit time layout expected");
    return raw_syscall(SYS_clock_gettime, CLOCK_BOOTTIME, out);
#endif
}

}  // namespace

int independent_clock(double* seconds) noexcept {
    kernel_timespec ts{};
    long result = boottime(&ts);
    if (result != 0) {
        errno = static_cast<int>(-result);
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    *seconds = static_cast<double>(ts.sec) + static_cast<double>(ts.nsec) * 1e-9;
    return 0;
}

#else
#error "no independent clock for this system"
#endif

}  // namespace tolvane
