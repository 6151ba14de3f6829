// A preload library of the kind a player might write, for a program started
// under `unshare --user --map-root-user`: it replaces the C library's sleeps
// with hops between time namespaces. A hop makes a new namespace for the
// process's children, gives it boot-time and monotonic offsets larger by the
// time asked, and moves the process into it; the kernel then answers every
// read of those clocks, raw system calls and the vDSO alike, with clocks that
// have jumped. The wall clock is the one no time namespace moves.
//
// TIME_HOP picks how:
//   "each"  every sleep is one hop by the time it asks;
//   "big"   the first sleep is one hop of twenty days, and every later
//           sleep returns at once.
// A hop that the kernel refuses ends the process with status 97 and says
// why, so that a machine without time namespaces never looks like a caught
// cheat.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef CLONE_NEWTIME
#define CLONE_NEWTIME 0x00000080
#endif

namespace {

constexpr long long billion = 1000000000LL;
constexpr long long big_hop_ns = 20LL * 86400 * billion;

long long offset_ns = 0;  // how far the clocks have hopped so far
int hops = 0;

[[noreturn]] void fail(const char* what) {
    dprintf(2, "time_hop: %s: %s\n", what, strerror(errno));
    _exit(97);
}

void write_offsets() {
    int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("open timens_offsets");
    long long sec = offset_ns / billion, nsec = offset_ns % billion;
    char text[128];
    int length = snprintf(text, sizeof text, "monotonic %lld %lld\nboottime %lld %lld\n", sec,
                          nsec, sec, nsec);
    if (write(fd, text, length) != length) fail("write timens_offsets");
    close(fd);
}

void enter_new_namespace() {
    int fd = open("/proc/self/ns/time_for_children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open time_for_children");
    if (setns(fd, CLONE_NEWTIME) != 0) fail("setns");
    close(fd);
}

void hop(long long ns) {
    offset_ns += ns;
    if (unshare(CLONE_NEWTIME) != 0) fail("unshare");
    write_offsets();
    enter_new_namespace();
    ++hops;
}

bool big() {
    const char* how = getenv("TIME_HOP");
    return how != nullptr && strcmp(how, "big") == 0;
}

// The sleep asked for, taken as a hop instead.
int sleep_ns(long long ns) {
    if (big()) {
        if (hops == 0) hop(big_hop_ns);
    } else if (ns > 0) {
        hop(ns);
    }
    return 0;
}

}  // namespace

// Python's time.sleep waits in select() on no file at all.
extern "C" int select(int nfds, fd_set* readable, fd_set* writable, fd_set* failed,
                      timeval* timeout) {
    if (nfds != 0 || timeout == nullptr) {
        using select_fn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
        auto real = reinterpret_cast<select_fn>(dlsym(RTLD_NEXT, "select"));
        return real(nfds, readable, writable, failed, timeout);
    }
    return sleep_ns(timeout->tv_sec * billion + timeout->tv_usec * 1000LL);
}

extern "C" int nanosleep(const timespec* request, timespec*) {
    return sleep_ns(request->tv_sec * billion + request->tv_nsec);
}

extern "C" int clock_nanosleep(clockid_t id, int flags, const timespec* request, timespec*) {
    long long asked = request->tv_sec * billion + request->tv_nsec;
    if (flags & TIMER_ABSTIME) {
        timespec now{};
        clock_gettime(id, &now);
        asked -= now.tv_sec * billion + now.tv_nsec;
    }
    return sleep_ns(asked);
}
