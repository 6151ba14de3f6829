// The kernel's clock_gettime in this process's vDSO, found and called without
// the C library or the dynamic linker (Linux only).
//
// A seccomp filter sees every system call, the raw ones included, and its
// SIGSYS handler may answer them as it likes; the vDSO answers from memory
// that the kernel keeps and nobody in the process can write, with no system
// call at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvane {

// The kernel's layout of a time, 64-bit fields on every architecture.
struct kernel_timespec {
    std::int64_t sec;
    std::int64_t nsec;
};

// The vDSO's clock_gettime: 0, or -errno as the kernel answers.
using vdso_clock = int (*)(int clock, kernel_timespec* ts);

struct vdso_entry {
    enum class found {
        entry,       // `clock` is the vDSO's clock_gettime
        none,        // no vDSO (valgrind runs without one), or one without the function
        moved,       // the auxiliary vector and the mappings disagree about it
        unreadable,  // a file could not be read: `error` holds the errno
    } state = found::none;
    vdso_clock clock = nullptr;
    int error = 0;
    std::span<const std::byte> image;  // the [vdso] mapping, when there is one
};

// The vDSO's address from the auxiliary vector (/proc/self/auxv), which must
// be the start of the mapping that /proc/self/maps names "[vdso]" (a name
// that only the kernel gives), and the function in it by our own reading of
// its ELF tables. Both files are read by our own system calls; in a program
// (not a module), the dynamic linker's record of the vDSO in memory must lie
// in that mapping too.
vdso_entry find_vdso() noexcept;

}  // namespace tolvane
