// The lock's numbers: GMP's integers, and the public part of a puzzle as
// the sealed header stores it.
#pragma once

#include <gmp.h>

#include <cstdint>

namespace tolvane::lock {

// An mpz_t that clears itself.
class number {
public:
    number() noexcept { mpz_init(v_); }
    number(const number&) = delete;
    number& operator=(const number&) = delete;
    ~number() { mpz_clear(v_); }
    mpz_ptr get() noexcept { return v_; }
    mpz_srcptr get() const noexcept { return v_; }

private:
    mpz_t v_;
};

// The public part of a puzzle, y = x^(2^T) mod N, as the header stores it.
struct puzzle {
    const char* modulus;  // N, hexadecimal
    const char* base;     // x, hexadecimal
    std::uint64_t squarings;  // T
    std::uint64_t check;      // c, the small prime that the work checks itself with
};

// Whether the text is a positive hexadecimal number that fits in `into`.
inline bool read_hex(const char* text, number& into) noexcept {
    if (!*text || mpz_set_str(into.get(), text, 16) != 0) return false;
    return mpz_sgn(into.get()) > 0;
}

}  // namespace tolvane::lock
