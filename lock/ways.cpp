// Which way squares: the fastest that this CPU offers, unless one is named.
#include "lock/ways.h"

#include "lock/cpu.h"
#include "lock/montgomery.h"

#include <cpuid.h>

#include <cstring>

namespace tolvane::lock {
namespace {

struct way {
    path how;
    const char* label;
    const char* description;
};

constexpr way ways[] = {
    {path::ifma, "ifma", "AVX-512 IFMA"},
    {path::mont64, "mont64", "64-bit Montgomery"},
    {path::gmp, "gmp", "GMP"},
};

const way& way_of(path how) noexcept {
    for (const way& w : ways) {
        if (w.how == how) return w;
    }
    return ways[2];
}

}  // namespace

// XGETBV only where OSXSAVE is set: elsewhere it is an invalid instruction.
// Valgrind's CPU reports neither IFMA nor ADX, so memcheck runs the
// portable ways.
cpu::words cpu::read() noexcept {
    words w;
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d)) w.leaf1_ecx = c;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) w.leaf7_ebx = b;
    if (w.leaf1_ecx & osxsave) {
        unsigned low, high;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        w.xcr0 = std::uint64_t{high} << 32 | low;
    }
    return w;
}

bool available(path how) noexcept {
    switch (how) {
    case path::ifma:
        return montgomery::ifma::usable();
    case path::mont64:
        return montgomery::mont64::usable();
    case path::gmp:
        return true;
    }
    return false;
}

path fastest() noexcept {
    for (path how : every_path) {
        if (available(how)) return how;
    }
    return path::gmp;
}

bool slower(path how, path& next) noexcept {
    bool after = false;
    for (path w : every_path) {
        if (after && available(w)) {
            next = w;
            return true;
        }
        after = after || w == how;
    }
    return false;
}

const char* describe(path how) noexcept { return way_of(how).description; }
const char* label(path how) noexcept { return way_of(how).label; }

bool parse_path(const char* text, path& how) noexcept {
    for (const way& w : ways) {
        if (std::strcmp(text, w.label) == 0) {
            how = w.how;
            return true;
        }
    }
    return false;
}

}  // namespace tolvane::lock
