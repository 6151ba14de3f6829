// The shipped clocks: time since boot (suspended time included) and the wall
// clock, asked of the kernel directly. Preload shims (faketime and the like)
// replace clock_gettime() and the C library's way into the vDSO, and anything
// in Python can be rebound; neither reaches our own call into the vDSO, nor a
// system call made by our own instructions.
#include "cheat/clock.h"

#include "cheat/state.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "cheat/clock_check.h"
#include "host/raw_syscall.h"
#include "cheat/vdso.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#endif

namespace tolvane {

#ifdef _WIN32

int start_clocks() noexcept { return 0; }

// Milliseconds since boot, sleep and hibernation included, in ticks of the
// system timer (clock_grace); the wall clock in 100 ns units since 1601.
int read_clocks(clock_pair* now) noexcept {
    now->boot = static_cast<double>(GetTickCount64()) / 1000.0;
    FILETIME wall;
    GetSystemTimeAsFileTime(&wall);
    ULARGE_INTEGER units;
    units.LowPart = wall.dwLowDateTime;
    units.HighPart = wall.dwHighDateTime;
    now->wall = static_cast<double>(units.QuadPart) / 1e7;
    return 0;
}

#elif defined(__linux__)

namespace {

// Found before main() runs: the program's entry turns dumpability off, and
// from then on /proc/self/auxv is root's alone to read.
const vdso_entry vdso = find_vdso();

std::int64_t nanoseconds(const kernel_timespec& ts) noexcept {
    return ts.sec * 1'000'000'000 + ts.nsec;
}

// clock_gettime as a bare system call: 0 or -errno.
int by_syscall(int clock, std::int64_t* ns) noexcept {
    kernel_timespec ts{};
#if defined(SYS_clock_gettime64)
    // 32-bit systems: the call with 64-bit seconds.
    long result = raw_syscall(SYS_clock_gettime64, clock, reinterpret_cast<long>(&ts));
#else
    static_assert(sizeof(long) == 8, "the kernel's 64-bit time layout expected");
    long result = raw_syscall(SYS_clock_gettime, clock, reinterpret_cast<long>(&ts));
#endif
    *ns = nanoseconds(ts);
    return static_cast<int>(result);
}

int by_vdso(int clock, std::int64_t* ns) noexcept {
    kernel_timespec ts{};
    int result = vdso.clock(clock, &ts);
    *ns = nanoseconds(ts);
    return result;
}

// One clock, from the vDSO cross-checked against the system call where the
// vDSO has the entry, else from the system call alone: 0, 1 when the two
// disagree, or -errno.
int read_clock(int clock, std::int64_t* ns) noexcept {
    if (vdso.state != vdso_entry::found::entry) return by_syscall(clock, ns);
    return cross_checked([clock](std::int64_t* out) { return by_vdso(clock, out); },
                         [clock](std::int64_t* out) { return by_syscall(clock, out); }, ns);
}

// The time namespace, as the link /proc/self/ns/time names it
// ("time:[4026531834]"); its length is -1 when the kernel has none.
constexpr const char* namespace_file = "/proc/self/ns/time";
char start_namespace[64];
long start_namespace_length = -1;

long read_namespace(char* link, long size) noexcept {
    return raw_syscall(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>(namespace_file),
                       reinterpret_cast<long>(link), size);
}

// Entering another time namespace (setns, open to an unprivileged user in a
// user namespace of its own) moves the boot clock that the vDSO and the
// system call both answer.
bool namespace_changed() noexcept {
    if (start_namespace_length < 0) return false;
    char link[sizeof start_namespace];
    long length = read_namespace(link, sizeof link);
    return length != start_namespace_length || std::memcmp(link, start_namespace, length) != 0;
}

}  // namespace

int start_clocks() noexcept {
    if (vdso.state == vdso_entry::found::unreadable) return raise_errno(-vdso.error, "/proc/self");
    long length = read_namespace(start_namespace, sizeof start_namespace);
    if (length == -ENOENT) {
        start_namespace_length = -1;  // a kernel without time namespaces
        return 0;
    }
    if (length < 0) return raise_errno(length, namespace_file);
    start_namespace_length = length;
    return 0;
}

int read_clocks(clock_pair* now) noexcept {
    std::int64_t boot, wall;
    int boot_state = read_clock(CLOCK_BOOTTIME, &boot);
    if (boot_state < 0) return raise_errno(boot_state, nullptr);
    int wall_state = read_clock(CLOCK_REALTIME, &wall);
    if (wall_state < 0) return raise_errno(wall_state, nullptr);
    now->boot = static_cast<double>(boot) / 1e9;
    now->wall = static_cast<double>(wall) / 1e9;
    bool moved = vdso.state == vdso_entry::found::moved;
    return moved || boot_state || wall_state || namespace_changed() ? 1 : 0;
}

#else
#error "no independent clock for this system"
#endif

}  // namespace tolvane
