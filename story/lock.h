// The lock on the stored values (story/sealed.h): ChaCha20-Poly1305 under a
// key that is either stored beside them or derived from the result of a
// time-lock puzzle, y = x^(2^T) mod N, which takes T squarings one after
// the other for anyone who does not know N's factors. The sealing tool and
// the program share this file, so the tool measures the very loop that the
// program runs.
#pragma once

#include "story/montgomery.h"

#include <gmp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::lock {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
using key_bytes = std::array<std::uint8_t, key_size>;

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

// The public part of a puzzle as the header stores it.
struct puzzle {
    const char* modulus;  // N, hexadecimal
    const char* base;     // x, hexadecimal
    std::uint64_t squarings;  // T
    std::uint64_t check;      // c, the small prime that the work checks itself with
};

// Whether the text is a positive hexadecimal number that fits in `into`.
bool read_hex(const char* text, number& into) noexcept;

// The associated data that ties the box to its puzzle: a header whose lock
// was altered does not open even when the key was stored.
std::string bound_data(const puzzle& p);

// The box's key from the puzzle's result: HKDF-SHA256 over y in as many
// bytes as N takes.
key_bytes derive(mpz_srcptr y, mpz_srcptr modulus) noexcept;

// `plain` sealed: the ciphertext followed by its tag.
std::string close(const key_bytes& key, const std::uint8_t* nonce, const std::string& bound,
                  const std::string& plain);
// The plain text of a box; false when the box, its key, nonce or bound data
// do not match (an altered header, or the wrong key).
bool open(const key_bytes& key, const std::uint8_t* nonce, const std::string& bound,
          const std::string& box, std::string& plain);

std::string to_base64(const std::string& bytes);
// False for text that is not Base64.
bool from_base64(const char* text, std::size_t len, std::string& bytes);

// A key as the header stores it, Base64 text; false when it is not the text
// of exactly key_size bytes.
bool decode_key(std::string_view text, key_bytes& key);
// The plain text of a box as the header stores it: nonce and box in Base64
// text, bound to the puzzle p. False when either text is damaged, the box
// was altered or the key is not its own.
bool open_stored(const key_bytes& key, std::string_view nonce, std::string_view box,
                 const puzzle& p, std::string& plain);

// How the squarings are done. Each CPU runs the fastest way that it offers,
// chosen at run time, so one program serves every x86_64 machine; a slower
// way can be asked for by name (the seal's --path, the tests).
enum class path { ifma, mont64, gmp };
inline constexpr path every_path[] = {path::ifma, path::mont64, path::gmp};

// Whether this CPU can run it.
bool available(path how) noexcept;
// The fastest way that this CPU can run.
path fastest() noexcept;
// Its name for people ("AVX-512 IFMA") and for options ("ifma").
const char* describe(path how) noexcept;
const char* label(path how) noexcept;
// The way of that label; false for a name that is none.
bool parse_path(const char* text, path& how) noexcept;

// c stays below this, so that c·N fits the fast representations with the
// headroom that they need.
inline constexpr std::uint64_t check_limit = std::uint64_t{1} << 30;

// The squarings, modulo c·N, in steps; after each step the value modulo c
// is compared with x^(2^i mod (c-1)) mod c, which takes microseconds. A
// faulty step passes only where its wrong value happens to agree modulo
// c: about one faulty step in c (c ≥ 2^29) slips through. A step that
// fails is done again from the last value that passed, once that value
// passes its own check again; else from the one before it, else from x.
// A machine that keeps failing without getting further than it ever got
// is given up on (`broken`) instead of looping for ever. N must be odd (a
// product of two large primes) and at most 2048 bits. Not thread-safe: one
// thread runs it.
class work {
public:
    // Squarings per step: a few milliseconds.
    static constexpr std::uint64_t step = 16384;
    // Failed steps in a row, with no new ground between them, before the
    // work gives up.
    static constexpr std::uint64_t most_failures = 8;

    // False when the puzzle is malformed (not numbers, N even or over 2048
    // bits, c < 3, c at or over check_limit, x a multiple of c) or `how`
    // is not available.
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
    path how() const noexcept { return how_; }
    // y, once finished.
    void result(mpz_ptr y) const noexcept { mpz_mod(y, value_.get(), modulus_.get()); }
    mpz_srcptr modulus() const noexcept { return modulus_.get(); }

    // Faults as the machine's would strike, for the tests of the
    // self-check: one bit of the running value (in the way's own form), or
    // of the last value that passed (and of the one before it), flipped;
    // or every one of the next `steps` steps ending with a flipped bit.
    void flip(mp_bitcnt_t bit) noexcept;
    void flip_checkpoint(mp_bitcnt_t bit, bool earlier_too = false) noexcept {
        mpz_combit(good_.get(), bit);
        if (earlier_too) mpz_combit(earlier_.get(), bit);
    }
    void fail_steps(std::uint64_t steps) noexcept { faults_ = steps; }

private:
    bool prepare() noexcept;
    bool passes(mpz_srcptr v, std::uint64_t at) const noexcept;
    void square(std::uint64_t count) noexcept;
    void settle() noexcept;
    void load(mpz_srcptr v) noexcept;
    void recover() noexcept;

    // value_ is the running value, in the fast ways as of the last step's
    // end; good_ passed at done_, earlier_ at earlier_at_.
    number modulus_, working_modulus_, base_, value_, good_, earlier_, exponent_, unmont_;
    montgomery::modulus fast_modulus_{};
    alignas(64) std::uint64_t fast_[montgomery::most_limbs]{};
    montgomery::form form_{64, 0};
    std::uint64_t check_ = 0, done_ = 0, total_ = 0, earlier_at_ = 0, furthest_ = 0;
    std::uint64_t failures_ = 0, faults_ = 0;
    path how_ = path::gmp;
    bool broken_ = false;
};

// Squarings per second of CPU time that `how` does on p's modulus (p's T is
// ignored): the best of `rounds` rounds of about `seconds` each, timed by
// the thread's own CPU clock, so that a busy machine measures what a quiet
// one does. 0 when the puzzle is malformed or the way not available.
double measure(const puzzle& p, path how, int rounds, double seconds) noexcept;

}  // namespace tolvane::lock
