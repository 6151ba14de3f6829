// System calls made by our own instructions, on Linux. Preload shims
// (faketime, a library that rewrites what open() or clock_gettime() give)
// replace the C library's functions, the vDSO and syscall() itself; they do
// not reach a `syscall` or `svc` instruction in this program's own code.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {

// The call's result, or -errno, as the kernel answers.
inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                        long e = 0) noexcept {
#if defined(__x86_64__)
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(result)
                 : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#else
    long result = syscall(number, a, b, c, d, e);
    return result == -1 ? -errno : result;
#endif
}

// Files, through the calls above: each answers the kernel's result or -errno.

inline long raw_open(const char* path) noexcept {
    return raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
}

inline long raw_read(int fd, void* buf, long size) noexcept {
    return raw_syscall(SYS_read, fd, reinterpret_cast<long>(buf), size);
}

inline long raw_pread(int fd, void* buf, long size, long offset) noexcept {
    return raw_syscall(SYS_pread64, fd, reinterpret_cast<long>(buf), size, offset);
}

inline long raw_write(int fd, const void* buf, long size) noexcept {
    return raw_syscall(SYS_write, fd, reinterpret_cast<long>(buf), size);
}

inline void raw_close(int fd) noexcept {
    static_cast<void>(raw_syscall(SYS_close, fd));
}

// The TracerPid field of the status file (/proc/PID/status) open at `fd`,
// read afresh from its start: the tracer's pid, 0 when none is attached, or
// -errno.
inline long raw_tracer_pid(int fd) noexcept {
    char buf[8192];
    long got = raw_pread(fd, buf, sizeof buf - 1, 0);
    if (got < 0) return got;
    buf[got] = '\0';
    constexpr char field[] = "\nTracerPid:";
    const char* at = __builtin_strstr(buf, field);
    if (at == nullptr) return 0;
    long pid = 0;
    for (at += sizeof field - 1; *at == ' ' || *at == '\t'; ++at) {}
    for (; *at >= '0' && *at <= '9'; ++at) pid = pid * 10 + (*at - '0');
    return pid;
}

}  // namespace tolvane
