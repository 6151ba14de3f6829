// The cross-check of a clock read two ways: from the vDSO, which no filter
// reaches, and by the system call, which a seccomp filter may answer.
#pragma once

#include <cstdint>

namespace tolvane {

// Both ways read the same timekeeping data, so they agree to a nanosecond or
// two; 1 ms leaves room for any rounding while a faked answer that matters
// (a sleep's worth of seconds) is far beyond it. The system call's answer is
// held between two vDSO readings taken before and after it, so preemption
// or a stop between the reads cannot make an honest answer disagree.
inline constexpr std::int64_t bracket_ns = 1'000'000;

// The wall clock may be stepped between two reads (an NTP step, the user
// setting it): only when every one of these tries disagrees is it a cheat.
inline constexpr int bracket_tries = 3;

inline bool bracketed(std::int64_t before, std::int64_t asked, std::int64_t after) noexcept {
    return before - bracket_ns <= asked && asked <= after + bracket_ns;
}

// Reads a clock as vdso(), syscall(), vdso(), each a callable that stores
// nanoseconds and answers 0 or -errno, up to bracket_tries times. Answers 0
// with the first vDSO reading in `ns` when the system call's answer lies
// between the two (or the system call is refused: a filter's error hides
// nothing, the vDSO's answer stands alone), 1 when every try disagreed, or
// the vDSO's -errno.
template <class Vdso, class Syscall>
int cross_checked(Vdso vdso, Syscall syscall, std::int64_t* ns) noexcept {
    for (int attempt = 0; attempt < bracket_tries; ++attempt) {
        std::int64_t before, asked = 0, after;
        if (int error = vdso(&before)) return error;
        int refused = syscall(&asked);
        if (int error = vdso(&after)) return error;
        *ns = before;
        if (refused || bracketed(before, asked, after)) return 0;
    }
    return 1;
}

}  // namespace tolvane
