// Which way squares: the fastest that this CPU offers, unless one is named.
#include "lock/ways.h"

#include "lock/montgomery.h"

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
