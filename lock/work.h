// The floor's work: y = x^(2^T) mod N, T squarings one after the other,
// with a self-check that catches a machine's faults. The sealing tool and
// the program share it, so the tool measures the very loop that the
// program runs.
#pragma once

#include "lock/montgomery.h"
#include "lock/number.h"
#include "lock/ways.h"

#include <cstdint>

namespace tolvane::lock {

// c stays below this, so that c·N fits the fast representations with the
// headroom that they need.
inline constexpr std::uint64_t check_limit = std::uint64_t{1} << 30;

// The squarings, modulo c·N, in steps; after each step the value modulo c
// is compared with x^(2^i mod (c-1)) mod c, which takes microseconds. A
// faulty step passes only where its wrong value happens to agree modulo
// c: about one faulty step in c (c ≥ 2^29) slips through. A step that
// fails is done again from the last value that passed, once that value
// passes its own check again; else from the one before it, else from x.
// It is done again on the next slower way (GMP last), since a way's own
// fault repeats on the same value; a slower way that passes where a faster
// one failed is the work's way from then on. A machine that keeps failing
// on every way without getting further than it ever got is given up on
// (`broken`) instead of looping for ever. N must be odd (a product of two
// large primes) and at most 2048 bits. Not thread-safe: one thread runs it.
class work {
public:
    // Squarings per step: a few milliseconds.
    static constexpr std::uint64_t step = 16384;
    // Rounds of failed steps in a row, each on every way from the work's
    // own to GMP, with no new ground between them, before the work gives up.
    static constexpr std::uint64_t most_failures = 8;

    // False when the puzzle is malformed (not numbers, N even or over 2048
    // bits, c not a prime or c < 3 or c at or over check_limit, x a
    // multiple of c) or `how` is not available.
    bool start(const puzzle& p, path how = fastest()) noexcept;
    enum class progress { advanced, redone, broken };
    // Runs one step (fewer at the end): `redone` when the step failed its
    // check and was set back; `broken` when the machine keeps failing and
    // the work gives up (from then on it stays broken).
    progress advance() noexcept;
    bool finished() const noexcept { return done_ == total_; }
    bool broken() const noexcept { return broken_; }
    std::uint64_t done() const noexcept { return done_; }
    std::uint64_t total() const noexcept { return total_; }
    // The way the work goes on with: the one it started on, or a slower one
    // that passed where that failed.
    path how() const noexcept { return how_; }
    // y, once finished.
    void result(mpz_ptr y) const noexcept { mpz_mod(y, value_.get(), modulus_.get()); }
    mpz_srcptr modulus() const noexcept { return modulus_.get(); }

    // Faults as the machine's would strike, for the tests of the
    // self-check: one bit of the running value (in the way's own form), or
    // of the last value that passed (and of the one before it), flipped;
    // every one of the next `steps` steps ending with a flipped bit; or
    // every step on the way `how` (a way's own fault, such as a carry
    // that its kernel drops), until the work starts again.
    void flip(mp_bitcnt_t bit) noexcept;
    void flip_checkpoint(mp_bitcnt_t bit, bool earlier_too = false) noexcept {
        mpz_combit(good_.get(), bit);
        if (earlier_too) mpz_combit(earlier_.get(), bit);
    }
    void fail_steps(std::uint64_t steps) noexcept { faults_ = steps; }
    void fail_on(path how) noexcept { faulty_ways_ |= 1u << static_cast<unsigned>(how); }

private:
    bool prepare(path how) noexcept;
    bool passes(mpz_srcptr v, std::uint64_t at) const noexcept;
    void square(std::uint64_t count) noexcept;
    bool faulty() const noexcept;
    void settle() noexcept;
    void load(mpz_srcptr v) noexcept;
    void recover(path next) noexcept;

    // value_ is the running value, in the fast ways as of the last step's
    // end; good_ passed at done_, earlier_ at earlier_at_.
    number modulus_, working_modulus_, base_, value_, good_, earlier_, exponent_, unmont_;
    montgomery::modulus fast_modulus_{};
    alignas(64) std::uint64_t fast_[montgomery::most_limbs]{};
    montgomery::form form_{64, 0};
    std::uint64_t check_ = 0, done_ = 0, total_ = 0, earlier_at_ = 0, furthest_ = 0;
    std::uint64_t failures_ = 0, faults_ = 0;
    unsigned faulty_ways_ = 0;
    // The work's way, and the way of the next step: a slower one while a
    // failed step is redone.
    path how_ = path::gmp, trying_ = path::gmp;
    bool broken_ = false;
};

}  // namespace tolvane::lock
