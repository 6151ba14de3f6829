// What the fixtures that trap system calls share (x86_64 Linux): one
// `syscall` instruction of their own that their filters let through, so that
// a SIGSYS handler can reach the real calls; a seccomp program builder; and
// the process's code as it is mapped when the fixture loads, so that a
// filter can trap only the calls made from that code. A filter outlives
// execve: a child that runs a program afresh inherits it, but ASLR maps the
// child's code elsewhere, so none of its calls are trapped and it never dies
// of a SIGSYS for which it has no handler. A player who wants only the
// program's own clocks forged writes the filter that way.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if !defined(__x86_64__)
#error "these fixtures answer system calls in x86_64 registers"
#endif

extern "C" long attack_syscall(long nr, long a, long b, long c, long d, long e);
extern "C" char attack_syscall_return[];

// The one instruction whose system calls pass the filter; the address after
// it is what the filter sees as the caller.
asm(R"(
    .text
    .globl attack_syscall
    .hidden attack_syscall
    .globl attack_syscall_return
    .hidden attack_syscall_return
attack_syscall:
    mov %rdi, %rax
    mov %rsi, %rdi
    mov %rdx, %rsi
    mov %rcx, %rdx
    mov %r8, %r10
    mov %r9, %r8
    syscall
attack_syscall_return:
    ret
)");

// Each fixture uses some of what follows.
namespace {

using program = std::vector<sock_filter>;

constexpr std::uint32_t nr_at = offsetof(seccomp_data, nr);
constexpr std::uint32_t arch_at = offsetof(seccomp_data, arch);
constexpr std::uint32_t ip_at = offsetof(seccomp_data, instruction_pointer);

std::uint32_t arg_at(int i) { return offsetof(seccomp_data, args) + 8 * i; }

void load(program& p, std::uint32_t at) { p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at)); }

void give(program& p, std::uint32_t action) { p.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }

// `action` for system call `nr`; the accumulator holds the call's number.
void on_call(program& p, long nr, std::uint32_t action) {
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    give(p, action);
}

// `action` for call `nr` when the low word of argument `i` is `value`.
[[maybe_unused]] void on_call_with(program& p, long nr, int i, std::uint32_t value,
                                   std::uint32_t action) {
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 4));
    load(p, arg_at(i));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
    give(p, action);
    load(p, nr_at);
}

// Everything from other architectures and from our own instruction passes;
// the accumulator then holds the call's number.
void head(program& p) {
    auto ip = reinterpret_cast<std::uint64_t>(attack_syscall_return);
    load(p, arch_at);
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    give(p, SECCOMP_RET_ALLOW);
    load(p, ip_at);
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(ip), 0, 3));
    load(p, ip_at + 4);
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(ip >> 32), 0, 1));
    give(p, SECCOMP_RET_ALLOW);
    load(p, nr_at);
}

struct range {
    std::uint64_t start, end;
};

// The executable mappings of the process, but for the vDSO, the vsyscall
// page and the one holding `own` (the fixture itself).
std::vector<range> code_ranges(const void* own) {
    std::vector<range> found;
    long fd = attack_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/maps"),
                             O_RDONLY | O_CLOEXEC, 0, 0);
    if (fd < 0) return found;
    std::vector<char> text;
    char buf[4096];
    long got;
    while ((got = attack_syscall(SYS_read, fd, reinterpret_cast<long>(buf), sizeof buf, 0, 0)) > 0) {
        text.insert(text.end(), buf, buf + got);
    }
    attack_syscall(SYS_close, fd, 0, 0, 0, 0);
    text.push_back('\0');
    auto mine = reinterpret_cast<std::uint64_t>(own);
    for (char* line = text.data(); *line;) {
        char* newline = std::strchr(line, '\n');
        if (newline) *newline = '\0';
        char* rest;
        std::uint64_t start = std::strtoull(line, &rest, 16);
        std::uint64_t end = std::strtoull(rest + 1, &rest, 16);
        bool executable = std::strlen(rest) > 3 && rest[3] == 'x';
        bool special = std::strstr(rest, "[vdso]") || std::strstr(rest, "[vsyscall]");
        if (executable && !special && !(start <= mine && mine < end)) found.push_back({start, end});
        if (!newline) break;
        line = newline + 1;
    }
    return found;
}

// Lets every call pass whose caller lies outside `code`; the accumulator
// then holds the call's number, for the traps that follow.
void only_from(program& p, const std::vector<range>& code) {
    struct piece {
        std::uint32_t high, first, last;  // the caller's high word, its low word's span
    };
    std::vector<piece> pieces;
    for (const range& r : code) {
        for (std::uint64_t at = r.start; at < r.end;) {
            std::uint64_t stop = std::min(r.end, ((at >> 32) + 1) << 32);
            pieces.push_back({static_cast<std::uint32_t>(at >> 32), static_cast<std::uint32_t>(at),
                              static_cast<std::uint32_t>(stop - 1)});
            at = stop;
        }
    }
    const auto n = static_cast<std::uint32_t>(pieces.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        load(p, ip_at + 4);
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, pieces[i].high, 0, 4));
        load(p, ip_at);
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, pieces[i].first, 0, 2));
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, pieces[i].last, 1, 0));
        // To the traps, past the other pieces and the "allow" below.
        p.push_back(BPF_STMT(BPF_JMP | BPF_JA, 6 * (n - i) - 5));
    }
    give(p, SECCOMP_RET_ALLOW);
    load(p, nr_at);
}

// A memory file holding `size` bytes of `text`, read from its start.
[[maybe_unused]] long memory_file(const char* text, long size, long flags) {
    long memfd_flags = (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0;
    long fd = attack_syscall(SYS_memfd_create, reinterpret_cast<long>("copy"), memfd_flags, 0,
                             0, 0);
    if (fd < 0) return fd;
    attack_syscall(SYS_write, fd, reinterpret_cast<long>(text), size, 0, 0);
    attack_syscall(SYS_lseek, fd, 0, SEEK_SET, 0, 0);
    return fd;
}

// --- Forged clocks ------------------------------------------------------------

constexpr long long billion = 1000000000LL;

// The clocks the program can read; each is moved.
constexpr int moved_clocks[] = {CLOCK_REALTIME,        CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW,
                                 CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE,
                                 CLOCK_BOOTTIME,        CLOCK_TAI};
constexpr int clock_ids = 12;

[[maybe_unused]] long long to_ns(const timespec& ts) {
    return ts.tv_sec * billion + ts.tv_nsec;
}

[[maybe_unused]] timespec from_ns(long long ns) {
    return timespec{static_cast<time_t>(ns / billion), static_cast<long>(ns % billion)};
}

[[maybe_unused]] bool moved(long id) {
    for (int c : moved_clocks) {
        if (c == id) return true;
    }
    return false;
}

}  // namespace
