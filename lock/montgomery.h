// The fast ways of squaring (lock/work.h): Montgomery squarings
// modulo M = c·N held in fixed arrays of limbs, each way in a file of its
// own. A value v stands for v·R⁻¹ mod M, R = 2^(bits·limbs), and is kept
// below 2M rather than below M: with M < R/4 the almost-Montgomery
// squaring of a value below 2M gives one below 2M again, so no step ever
// compares with M or subtracts it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane::lock::montgomery {

// The largest number of limbs a way takes, and room at either end of a
// padded copy (the IFMA way reads its operands at every lane offset).
inline constexpr std::size_t most_limbs = 40;

// How a way lays a number out: `limbs` limbs of `bits` bits, in 64-bit
// words, least significant first.
struct form {
    unsigned bits;
    unsigned limbs;
};

// A modulus as a way squares with it.
struct modulus {
    alignas(64) std::uint64_t m[most_limbs];
    std::uint64_t inverse;  // -M⁻¹ mod 2^bits
};

// 64-bit limbs, in one of two kernels: mulx with two carry chains (adcx,
// adox) where the CPU has BMI2 and ADX, else __int128 products, which
// every x86_64 has.
namespace mont64 {
inline constexpr form layout{64, 33};
bool usable() noexcept;
enum class kernel { adx, portable };
// Whether this CPU runs it.
bool has(kernel k) noexcept;
// The kernel that square uses: the fastest this CPU has, unless the tests
// chose another (one that the CPU has; false otherwise). Not thread-safe.
kernel chosen() noexcept;
bool choose(kernel k) noexcept;
// v = v^(2^count)·R^(1-2^count) mod M, v below 2M before and after.
void square(const modulus& m, std::uint64_t* v, std::uint64_t count) noexcept;
}  // namespace mont64

// 52-bit limbs in AVX-512 IFMA's multiply-adds.
namespace ifma {
inline constexpr form layout{52, 40};
// Whether the CPU has the instructions and the system saves their registers.
bool usable() noexcept;
void square(const modulus& m, std::uint64_t* v, std::uint64_t count) noexcept;
}  // namespace ifma

}  // namespace tolvane::lock::montgomery
