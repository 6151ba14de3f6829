// The AVX-512 IFMA way: 40 limbs of 52 bits (2080 bits) in five 512-bit
// registers, multiplied by the 52x52-bit multiply-adds, which add the low
// or the high 52 bits of each product to a 64-bit lane. A squaring is the
// square, each pair of limbs multiplied once and doubled, into 80 columns
// held in ten registers, then 40 reduction steps, then the carries.
//
// Lanes line up with no shuffles: a product a_i·a_j belongs in column i+j,
// so row i reads its other operand from memory at an offset of i limbs
// (a copy of the number with zeros on either side) and adds into whole
// registers. A column's lane takes up to about 2^12 such 52-bit additions
// before it could overflow; here it takes under 170.
//
// The reduction's chain from one step to the next is the low column alone,
// kept in every lane of a register: its quotient (one multiply-add), the
// next column's share of that quotient's product (one multiply-add beside
// another), an add. The column's carry is found without the product: the
// low 52 bits that the quotient's product adds make the column a multiple
// of 2^52, so the carry is the column rounded up to one.
//
// Compiled for the instructions by target attributes alone: the program
// runs on every x86_64, and takes this way only where the CPU says it has
// them and the system saves their registers.
#include "lock/montgomery.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>
#include <utility>

#define TOLVANE_IFMA __attribute__((target("avx512f,avx512ifma")))
#define TOLVANE_IFMA_INLINE TOLVANE_IFMA __attribute__((always_inline)) inline
// Whole loops unrolled, so that each register index is a constant; an
// unoptimized build (the sanitizer's) keeps the loops and the array.
#ifdef __OPTIMIZE__
#define TOLVANE_UNROLL _Pragma("GCC unroll 16")
#else
#define TOLVANE_UNROLL
#endif

namespace tolvane::lock::montgomery::ifma {
namespace {

using u64 = std::uint64_t;
using vec = __m512i;
constexpr int n = layout.limbs;  // 40
constexpr int blocks = n / 8;    // 5
constexpr int pad = 8;
constexpr u64 mask52 = (u64{1} << 52) - 1;

static_assert(n % 8 == 0 && n <= int(most_limbs));

// A number with zeros on either side, so that every offset's read of
// eight limbs stays inside it.
struct padded {
    alignas(64) u64 w[pad + n + pad];
    u64* limbs() noexcept { return w + pad; }
    const u64* limbs() const noexcept { return w + pad; }
};

// The lanes l of block b that hold a_j with j > i, where j = 8b + l - i - shift.
constexpr __mmask8 above(int i, int b, int shift) noexcept {
    int d = 2 * i + shift - 8 * b;  // lanes up to d hold j <= i
    if (d < 0) return 0xff;
    if (d >= 7) return 0;
    return static_cast<__mmask8>(0xff << (d + 1));
}

// Row i of the square: a_i·a_j for j > i, low halves into column i+j,
// high halves into column i+j+1.
template <int i>
TOLVANE_IFMA_INLINE void row(vec (&acc)[2 * blocks], const u64* a) noexcept {
    const vec ai = _mm512_set1_epi64(static_cast<long long>(a[i]));
TOLVANE_UNROLL
    for (int b = (2 * i + 1) / 8; b <= (i + n - 1) / 8; ++b) {
        const vec other = _mm512_loadu_si512(a + 8 * b - i);
        acc[b] = _mm512_mask_madd52lo_epu64(acc[b], above(i, b, 0), ai, other);
    }
TOLVANE_UNROLL
    for (int b = (2 * i + 2) / 8; b <= (i + n) / 8 && b < 2 * blocks; ++b) {
        const vec other = _mm512_loadu_si512(a + 8 * b - i - 1);
        acc[b] = _mm512_mask_madd52hi_epu64(acc[b], above(i, b, 1), ai, other);
    }
}

template <int... i>
TOLVANE_IFMA_INLINE void rows(vec (&acc)[2 * blocks], const u64* a,
                              std::integer_sequence<int, i...>) noexcept {
    (row<i>(acc, a), ...);
}

// The square of a (normalized limbs) into 80 columns.
TOLVANE_IFMA_INLINE void square_into(vec (&acc)[2 * blocks], const u64* a) noexcept {
TOLVANE_UNROLL
    for (int b = 0; b < 2 * blocks; ++b) acc[b] = _mm512_setzero_si512();
    rows(acc, a, std::make_integer_sequence<int, n>{});
TOLVANE_UNROLL
    for (int b = 0; b < 2 * blocks; ++b) acc[b] = _mm512_add_epi64(acc[b], acc[b]);
    // The squares a_k·a_k into columns 2k and 2k+1.
    const vec even = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
    const vec odd = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
TOLVANE_UNROLL
    for (int k = 0; k < blocks; ++k) {
        const vec x = _mm512_load_si512(a + 8 * k);
        const vec low = _mm512_madd52lo_epu64(_mm512_setzero_si512(), x, x);
        const vec high = _mm512_madd52hi_epu64(_mm512_setzero_si512(), x, x);
        acc[2 * k] = _mm512_add_epi64(acc[2 * k], _mm512_permutex2var_epi64(low, even, high));
        acc[2 * k + 1] = _mm512_add_epi64(acc[2 * k + 1], _mm512_permutex2var_epi64(low, odd, high));
    }
}

struct constants {
    const u64* m;  // padded
    vec inverse, m0, m1, round_up;
};

TOLVANE_IFMA_INLINE vec lane(const vec& v, int l) noexcept {
    return _mm512_maskz_permutexvar_epi64(0xff, _mm512_set1_epi64(l), v);
}

// Reduction step i: s is column i, complete, in every lane; on return it
// is column i+1, complete. q·M is added to the registers from column i
// on; the lanes of columns i and i+1 that it reaches are never read again.
template <int i>
TOLVANE_IFMA_INLINE void reduce(vec (&acc)[2 * blocks], vec& s, const constants& k) noexcept {
    const vec q = _mm512_madd52lo_epu64(_mm512_setzero_si512(), s, k.inverse);
    const vec carry = _mm512_maskz_srli_epi64(0xff, _mm512_add_epi64(s, k.round_up), 52);
    const vec next = _mm512_add_epi64(lane(acc[(i + 1) / 8], (i + 1) % 8), carry);
    s = _mm512_add_epi64(_mm512_madd52lo_epu64(next, q, k.m1),
                         _mm512_madd52hi_epu64(_mm512_setzero_si512(), q, k.m0));
    // Blocks whose lanes are all at or below column i+1 are skipped.
TOLVANE_UNROLL
    for (int b = (i + 2) / 8; b <= (i + n - 1) / 8; ++b) {
        acc[b] = _mm512_madd52lo_epu64(acc[b], q, _mm512_loadu_si512(k.m + 8 * b - i));
    }
TOLVANE_UNROLL
    for (int b = (i + 2) / 8; b <= (i + n) / 8 && b < 2 * blocks; ++b) {
        acc[b] = _mm512_madd52hi_epu64(acc[b], q, _mm512_loadu_si512(k.m + 8 * b - i - 1));
    }
}

template <int... i>
TOLVANE_IFMA_INLINE void reduce_all(vec (&acc)[2 * blocks], vec& s, const constants& k,
                                    std::integer_sequence<int, i...>) noexcept {
    (reduce<i>(acc, s, k), ...);
}

// One almost-Montgomery squaring of a into a (both padded, normalized).
TOLVANE_IFMA_INLINE void once(u64* a, const constants& k) noexcept {
    vec acc[2 * blocks];
    square_into(acc, a);
    vec s = lane(acc[0], 0);
    reduce_all(acc, s, k, std::make_integer_sequence<int, n>{});
    // s is column 40, complete; columns 41 to 79 are in the registers. To
    // 52-bit limbs, every lane's carry moved up a lane at once until none
    // is left: after the first round the carries are 0 or 1, and a second
    // is rarely needed. The carry out of the top lane is 0 for any value
    // below 2M; a faulty value loses it, and fails its check anyway.
    vec x[blocks];
    x[0] = _mm512_mask_blend_epi64(0x01, acc[blocks], s);
TOLVANE_UNROLL
    for (int b = 1; b < blocks; ++b) x[b] = acc[blocks + b];
    const vec low = _mm512_set1_epi64(static_cast<long long>(mask52));
    __mmask8 over;
    do {
        vec below = _mm512_setzero_si512();
        over = 0;
TOLVANE_UNROLL
        for (int b = 0; b < blocks; ++b) {
            const vec carry = _mm512_maskz_srli_epi64(0xff, x[b], 52);
            x[b] = _mm512_add_epi64(_mm512_and_si512(x[b], low),
                                    _mm512_maskz_alignr_epi64(0xff, carry, below, 7));
            below = carry;
            over |= _mm512_cmpgt_epu64_mask(x[b], low);
        }
    } while (over);
TOLVANE_UNROLL
    for (int b = 0; b < blocks; ++b) _mm512_store_si512(a + 8 * b, x[b]);
}

TOLVANE_IFMA void run(const modulus& m, u64* v, u64 count) noexcept {
    padded a{}, mp{};
    std::memcpy(a.limbs(), v, n * sizeof(u64));
    std::memcpy(mp.limbs(), m.m, n * sizeof(u64));
    const constants k{mp.limbs(), _mm512_set1_epi64(static_cast<long long>(m.inverse)),
                      _mm512_set1_epi64(static_cast<long long>(m.m[0])),
                      _mm512_set1_epi64(static_cast<long long>(m.m[1])),
                      _mm512_set1_epi64(static_cast<long long>(mask52))};
    for (u64 i = 0; i < count; ++i) once(a.limbs(), k);
    std::memcpy(v, a.limbs(), n * sizeof(u64));
}

}  // namespace

// CPUID's leaf 7 for AVX-512F and IFMA, and XCR0 for the system's saving
// of the mask and 512-bit registers (bits 5 to 7) beside SSE's and AVX's
// (1 and 2). Valgrind's CPU reports neither, so memcheck runs another way.
bool usable() noexcept {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    if (!(b & bit_AVX512F) || !(b & bit_AVX512IFMA)) return false;
    unsigned low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 0xe6) == 0xe6;
}

void square(const modulus& m, u64* v, u64 count) noexcept { run(m, v, count); }

}  // namespace tolvane::lock::montgomery::ifma
