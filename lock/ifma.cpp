// The AVX-512 IFMA way: 40 limbs of 52 bits (2080 bits) in five 512-bit
// registers, multiplied by the 52x52-bit multiply-adds, which add the low
// or the high 52 bits of each product to a 64-bit lane. A squaring is the
// square, each pair of limbs multiplied once and doubled, and 40 reduction
// steps into 80 columns held in ten registers, then the carries.
//
// On this core the time goes to the chain of dependent operations from one
// reduction digit to the next, not to the number of multiplies: the loop
// keeps that chain short and hangs all other work beside it.
// - The square is not done first. Its rows are spread between the
//   reduction steps, each a few steps ahead of the columns that need them,
//   so that their multiply-adds fill the units while the chain waits.
// - The digit never waits for the registers of columns. The low columns
//   are shadowed in a register each, the column in every lane: the current
//   column s, complete, and the next one u, which lacks only the newest
//   digit's products and the carry. One step is then q = lo(s·k), and
//   s' = u + lo(q·m1) + hi(q·m0) + carry, with the carry taken from s
//   beside q. The shadow of the column after (u') is read out of its
//   register a step ahead, while the digit before is still being found.
// - Each column register takes at most two dependent multiply-adds a step;
//   the square's rows gather in registers of their own and are doubled
//   into the columns a block at a time, before the reduction reads them.
//
// The square multiplies each pair once. The units are nearly as busy as
// the chain is long, so the count still tells: the floor bench's reference
// loop, a plain square (every pair twice), makes about 1,020 multiply-adds
// a squaring to the 918 here, and ran 6 to 8% slower.
//
// Lanes line up with no shuffles: a product a_i·a_j belongs in column i+j,
// so row i reads its other operand from memory at an offset of i limbs
// (from one of eight shifted copies of the number, so that the read is
// aligned) and adds into whole registers. A column's lane takes up to about 2^12 such 52-bit additions
// before it could overflow; here it takes under 170.
//
// The column's carry is found without the product: the low 52 bits that
// the digit's product adds make the column a multiple of 2^52, so the
// carry is the column rounded up to one.
//
// Compiled for the instructions by target attributes alone: the program
// runs on every x86_64, and takes this way only where the CPU says it has
// them and the system saves their registers.
#include "lock/cpu.h"
#include "lock/montgomery.h"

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
constexpr u64 mask52 = (u64{1} << 52) - 1;

static_assert(n % 8 == 0 && n <= int(most_limbs));

// A number in eight copies, copy s moved up s limbs, so that eight limbs
// from any offset are one aligned load of a copy: an unaligned load of 64
// bytes spans two cache lines, and a squaring makes hundreds of them.
struct shifted {
    static constexpr int span = n + 8;
    alignas(64) u64 w[8][span];  // w[s][j] = limb j - s, zero outside 0..39

    // The eight limbs from `offset` on, -7 <= offset <= 40.
    const u64* at(int offset) const noexcept {
        const int s = -offset & 7;
        return w[s] + offset + s;
    }
    void fill(const u64* limbs) noexcept {
        for (int s = 0; s < 8; ++s) {
            for (int j = 0; j < span; ++j) w[s][j] = j >= s && j - s < n ? limbs[j - s] : 0;
        }
    }
};

struct columns {
    vec acc[2 * blocks];  // the columns: the square once merged, the reduction's products
    vec sq[2 * blocks];   // the square's rows, each pair once, until merged
};

struct constants {
    const shifted* m;
    vec inverse, m0, m1, m2, round_up;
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
TOLVANE_IFMA_INLINE void row(columns& c, const shifted& a) noexcept {
    if constexpr (i < n) {
        const vec ai = _mm512_set1_epi64(static_cast<long long>(a.w[0][i]));
TOLVANE_UNROLL
        for (int b = (2 * i + 1) / 8; b <= (i + n - 1) / 8; ++b) {
            const vec other = _mm512_load_si512(a.at(8 * b - i));
            c.sq[b] = _mm512_mask_madd52lo_epu64(c.sq[b], above(i, b, 0), ai, other);
        }
TOLVANE_UNROLL
        for (int b = (2 * i + 2) / 8; b <= (i + n) / 8 && b < 2 * blocks; ++b) {
            const vec other = _mm512_load_si512(a.at(8 * b - i - 1));
            c.sq[b] = _mm512_mask_madd52hi_epu64(c.sq[b], above(i, b, 1), ai, other);
        }
    }
}

// Block b of the square, complete, into the columns: its pairs doubled,
// and the squares a_k·a_k of columns 2k and 2k+1.
template <int b>
TOLVANE_IFMA_INLINE void merge(columns& c, const shifted& a) noexcept {
    const vec x = _mm512_load_si512(a.w[0] + 8 * (b / 2));
    const vec low = _mm512_madd52lo_epu64(_mm512_setzero_si512(), x, x);
    const vec high = _mm512_madd52hi_epu64(_mm512_setzero_si512(), x, x);
    const vec order = b % 2 == 0 ? _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0)
                                 : _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
    const vec squares = _mm512_permutex2var_epi64(low, order, high);
    c.acc[b] = _mm512_add_epi64(c.acc[b],
                                _mm512_add_epi64(_mm512_add_epi64(c.sq[b], c.sq[b]), squares));
}

// Rows go in a few steps ahead of the reduction: before step i, every row
// up to i + ahead. Block b's columns (8b to 8b+7) need the rows up to 4b+3,
// and step 8b-2 reads column 8b: it merges block b first, rows 8b+2 in.
constexpr int ahead = 4;
constexpr int rows_before(int i) noexcept { return i + ahead + 1 < n ? i + ahead + 1 : n; }
constexpr int merged_at(int b) noexcept { return 8 * b - 2; }
static_assert(merged_at(1) + ahead >= 4 * 1 + 3);

template <int first, int... r>
TOLVANE_IFMA_INLINE void rows(columns& c, [[maybe_unused]] const shifted& a,
                              std::integer_sequence<int, r...>) noexcept {
    (row<first + r>(c, a), ...);
}

TOLVANE_IFMA_INLINE vec all(u64 x) noexcept { return _mm512_set1_epi64(static_cast<long long>(x)); }

TOLVANE_IFMA_INLINE vec lane(const vec& v, int l) noexcept {
    return _mm512_maskz_permutexvar_epi64(0xff, _mm512_set1_epi64(l), v);
}

// Reduction step i, the rows that it brings, and the merge it needs. On
// entry s is column i, complete, and u column i+1 without the digit q_i's
// products and the carry out of column i, each in every lane; on return
// they are the same one column up. q·M is added to the column registers
// from column i+2 on; the lanes below it that it reaches are never read
// again.
template <int i>
TOLVANE_IFMA_INLINE void step(columns& c, vec& s, vec& u, const constants& k,
                              const shifted& a) noexcept {
    constexpr int before = rows_before(i == 0 ? 0 : i - 1);  // the first rows came before step 0
    rows<before>(c, a, std::make_integer_sequence<int, rows_before(i) - before>{});
    if constexpr (i > 0 && i % 8 == 6 && (i + 2) / 8 < 2 * blocks) merge<(i + 2) / 8>(c, a);

    const vec zero = _mm512_setzero_si512();
    const vec q = _mm512_madd52lo_epu64(zero, s, k.inverse);
    const vec carry = _mm512_maskz_srli_epi64(0xff, _mm512_add_epi64(s, k.round_up), 52);
    if constexpr (i + 1 < n) {
        // Column i+2 as it stands before this digit's products reach it.
        const vec later = lane(c.acc[(i + 2) / 8], (i + 2) % 8);
        const vec next = _mm512_add_epi64(_mm512_madd52lo_epu64(u, q, k.m1),
                                          _mm512_madd52hi_epu64(carry, q, k.m0));
        u = _mm512_add_epi64(_mm512_madd52lo_epu64(later, q, k.m2),
                             _mm512_madd52hi_epu64(zero, q, k.m1));
        s = next;
    } else {
        s = _mm512_add_epi64(_mm512_madd52lo_epu64(u, q, k.m1),
                             _mm512_madd52hi_epu64(carry, q, k.m0));
    }
TOLVANE_UNROLL
    for (int b = (i + 2) / 8; b <= (i + n - 1) / 8; ++b) {
        c.acc[b] = _mm512_madd52lo_epu64(c.acc[b], q, _mm512_load_si512(k.m->at(8 * b - i)));
    }
TOLVANE_UNROLL
    for (int b = (i + 2) / 8; b <= (i + n) / 8 && b < 2 * blocks; ++b) {
        c.acc[b] = _mm512_madd52hi_epu64(c.acc[b], q, _mm512_load_si512(k.m->at(8 * b - i - 1)));
    }
}

template <int... i>
TOLVANE_IFMA_INLINE void steps(columns& c, vec& s, vec& u, const constants& k, const shifted& a,
                               std::integer_sequence<int, i...>) noexcept {
    (step<i>(c, s, u, k, a), ...);
}

template <int... b>
TOLVANE_IFMA_INLINE void merge_rest(columns& c, const shifted& a,
                                    std::integer_sequence<int, b...>) noexcept {
    ((merged_at(b) > n - 1 ? merge<b>(c, a) : void()), ...);
}

// Copy s of the value from its five registers, each block two registers'
// lanes run together (s a template argument: the shift is an immediate).
template <int s>
TOLVANE_IFMA_INLINE void spread_copy(shifted& a, const vec (&x)[blocks]) noexcept {
    const vec zero = _mm512_setzero_si512();
TOLVANE_UNROLL
    for (int b = 0; b <= blocks; ++b) {
        const vec above = b < blocks ? x[b] : zero, below = b > 0 ? x[b - 1] : zero;
        _mm512_store_si512(a.w[s] + 8 * b, _mm512_maskz_alignr_epi64(0xff, above, below, 8 - s));
    }
}

template <int... s>
TOLVANE_IFMA_INLINE void spread(shifted& a, const vec (&x)[blocks],
                                std::integer_sequence<int, s...>) noexcept {
TOLVANE_UNROLL
    for (int b = 0; b < blocks; ++b) _mm512_store_si512(a.w[0] + 8 * b, x[b]);
    (spread_copy<s + 1>(a, x), ...);
}

// One almost-Montgomery squaring of a into a (normalized limbs).
TOLVANE_IFMA_INLINE void once(shifted& a, const constants& k) noexcept {
    columns c;
TOLVANE_UNROLL
    for (int b = 0; b < 2 * blocks; ++b) c.acc[b] = c.sq[b] = _mm512_setzero_si512();
    rows<0>(c, a, std::make_integer_sequence<int, rows_before(0)>{});
    merge<0>(c, a);
    vec s = lane(c.acc[0], 0), u = lane(c.acc[0], 1);
    steps(c, s, u, k, a, std::make_integer_sequence<int, n>{});
    merge_rest(c, a, std::make_integer_sequence<int, 2 * blocks>{});
    // s is column 40, complete; columns 41 to 79 are in the registers. To
    // 52-bit limbs, every lane's carry moved up a lane at once until none
    // is left: after the first round the carries are 0 or 1, and a second
    // is rarely needed. The carry out of the top lane is 0 for any value
    // below 2M; a faulty value loses it, and fails its check anyway.
    vec x[blocks];
    x[0] = _mm512_mask_blend_epi64(0x01, c.acc[blocks], s);
TOLVANE_UNROLL
    for (int b = 1; b < blocks; ++b) x[b] = c.acc[blocks + b];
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
    spread(a, x, std::make_integer_sequence<int, 7>{});
}

TOLVANE_IFMA void run(const modulus& m, u64* v, u64 count) noexcept {
    shifted a, mp;
    a.fill(v);
    mp.fill(m.m);
    const constants k{&mp, all(m.inverse), all(m.m[0]), all(m.m[1]), all(m.m[2]),
                      all(mask52)};
    for (u64 i = 0; i < count; ++i) once(a, k);
    std::memcpy(v, a.w[0], n * sizeof(u64));
}

}  // namespace

bool usable() noexcept { return cpu::ifma(cpu::read()); }

void square(const modulus& m, u64* v, u64 count) noexcept { run(m, v, count); }

}  // namespace tolvane::lock::montgomery::ifma
