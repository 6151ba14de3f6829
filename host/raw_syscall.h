// System calls made by our own instructions, on Linux. Preload shims
// (faketime, a library that rewrites what open() or clock_gettime() give)
// replace the C library's functions, the vDSO and syscall() itself; they do
// not reach a `syscall` or `svc` instruction in this program's own code.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tolvane {

// The call's result, or -errno, as the kernel answers.
inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) noexcept {
#if defined(__x86_64__)
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#else
    long result = syscall(number, a, b, c, d);
    return result == -1 ? -errno : result;
#endif
}

}  // namespace tolvane
