// The floor's squarings per second of CPU time, in one run on one fresh
// 2048-bit N and a c as the seal draws it: each way of lock/ways.h that
// this CPU runs (through lock::measure, the seal's own loop, with its
// checkpoints; the 64-bit way also in its portable kernel), beside what a
// player could bring: GMP's mpz_powm by 2^16384, OpenSSL's
// BN_mod_mul_montgomery squaring (r = r·r) modulo N as a player would run
// it and modulo c·N as the program must, and a plain IFMA loop of our own
// written as a player would (below), modulo c·N.
//
// The contenders take turns, a round each (default 10 rounds of half a
// second), timed by the thread's CPU clock, so that a load that comes and
// goes on a shared machine falls on all of them alike; each shows its best
// round and its median, and the ratios that matter are printed from the
// medians:
// - the IFMA way against the reference loop and against GMP's powm;
// - the 64-bit way against OpenSSL modulo N.
//
//     cmake --build build --target floor_rate && build/floor_rate [ROUNDS]
#include "lock/measure.h"
#include "lock/work.h"
#include "tests/drawn_puzzle.h"

#include <gmp.h>
#include <immintrin.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using tolvane::lock::number;
using tolvane::lock::path;

constexpr double round_seconds = 0.5;

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Squarings per CPU second over one round of `batch`, which does some and
// answers how many.
double round_rate(const std::function<std::uint64_t()>& batch) {
    std::uint64_t done = 0;
    double began = thread_seconds(), spent = 0;
    while (spent < round_seconds) {
        done += batch();
        spent = thread_seconds() - began;
    }
    return static_cast<double>(done) / spent;
}

std::string hex(mpz_srcptr v) {
    std::vector<char> text(mpz_sizeinbase(v, 16) + 2);
    mpz_get_str(text.data(), 16, v);
    return text.data();
}

// OpenSSL's Montgomery squaring, r = r·r, modulo one modulus.
class openssl_loop {
public:
    openssl_loop(mpz_srcptr modulus, mpz_srcptr base) {
        std::string nh = hex(modulus), xh = hex(base);
        BN_hex2bn(&n_, nh.c_str());
        BN_hex2bn(&r_, xh.c_str());
        BN_MONT_CTX_set(mont_, n_, ctx_);
        BN_to_montgomery(r_, r_, mont_, ctx_);
    }
    openssl_loop(const openssl_loop&) = delete;
    openssl_loop& operator=(const openssl_loop&) = delete;
    ~openssl_loop() {
        BN_free(r_);
        BN_free(n_);
        BN_MONT_CTX_free(mont_);
        BN_CTX_free(ctx_);
    }
    std::uint64_t operator()() {
        for (int k = 0; k < 1024; ++k) BN_mod_mul_montgomery(r_, r_, r_, mont_, ctx_);
        return 1024;
    }

private:
    BN_CTX* ctx_ = BN_CTX_new();
    BN_MONT_CTX* mont_ = BN_MONT_CTX_new();
    BIGNUM *n_ = nullptr, *r_ = nullptr;
};

// The reference: a plain chain-bound IFMA loop as a player would write one
// on their own, the fastest shape known for this core. Operand scanning,
// the square and the reduction interleaved a limb at a time, the running
// sum R shifted down one limb each step:
//     R' = align(R) + lo(a'·a_i) + hi(a·a_i) + lo(M'·m) + hi(M·m)
// (a' and M' shifted one limb), with the a_i products formed off the
// chain, so that R's chain is an align, one low multiply-add and an add.
// The digit m comes from a shadow of the low columns, each in every lane,
// kept two columns ahead of R. Every pair of limbs is multiplied twice (a
// plain square). It keeps its own copy of M and the value; the value
// stays below 2M as the program's does.
namespace reference {

using u64 = std::uint64_t;
using vec = __m512i;
constexpr int limbs = 40, blocks = 5;
constexpr u64 low52 = (u64{1} << 52) - 1;

struct state {
    alignas(64) u64 m[limbs + 8] = {};  // M, then zeros: m + 1 reads past its top
    alignas(64) u64 a[limbs + 8] = {};  // the value, the same way
    u64 inverse = 0;                    // -M⁻¹ mod 2^52
};

#define REFERENCE_IFMA __attribute__((target("avx512f,avx512ifma")))

REFERENCE_IFMA inline vec broadcast(u64 x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
REFERENCE_IFMA inline vec lane_of(vec v, int l) {
    return _mm512_maskz_permutexvar_epi64(0xff, _mm512_set1_epi64(l), v);
}

REFERENCE_IFMA void square(state& s, u64 count) {
    const vec zero = _mm512_setzero_si512(), k = broadcast(s.inverse), round = broadcast(low52);
    const vec m0 = broadcast(s.m[0]), m1 = broadcast(s.m[1]), m2 = broadcast(s.m[2]);
    vec mb[blocks], ms[blocks];  // M, and M shifted down one limb
    for (int b = 0; b < blocks; ++b) {
        mb[b] = _mm512_load_si512(s.m + 8 * b);
        ms[b] = _mm512_loadu_si512(s.m + 8 * b + 1);
    }
    for (u64 round_no = 0; round_no < count; ++round_no) {
        const u64* a = s.a;
        vec ab[blocks], as[blocks];
        for (int b = 0; b < blocks; ++b) {
            ab[b] = _mm512_load_si512(a + 8 * b);
            as[b] = _mm512_loadu_si512(a + 8 * b + 1);
        }
        // z[j] = the a-terms of column j+2 that steps j+1 and j+2 bring:
        // lo(a_(j+1)·a_1) + hi(a_(j+1)·a_0) + lo(a_(j+2)·a_0).
        alignas(64) u64 z[limbs + 8] = {};
        const vec a0 = broadcast(a[0]), a1 = broadcast(a[1]);
        for (int b = 0; b < blocks; ++b) {
            vec t = _mm512_madd52lo_epu64(zero, as[b], a1);
            t = _mm512_madd52hi_epu64(t, as[b], a0);
            t = _mm512_madd52lo_epu64(t, _mm512_loadu_si512(a + 8 * b + 2), a0);
            _mm512_store_si512(z + 8 * b, t);
        }
        vec r[blocks] = {zero, zero, zero, zero, zero};
        // d: column i, complete; e: column i+1 without m_i's products and
        // the carry out of column i.
        vec d = _mm512_madd52lo_epu64(zero, a0, a0);
        vec e = _mm512_add_epi64(_mm512_madd52hi_epu64(zero, a0, a0),
                                 _mm512_add_epi64(_mm512_madd52lo_epu64(zero, a0, a1),
                                                  _mm512_madd52lo_epu64(zero, a1, a0)));
        for (int i = 0; i < limbs; ++i) {
            const vec ai = broadcast(a[i]);
            vec q[blocks];
#pragma GCC unroll 8
            for (int b = 0; b < blocks; ++b) {
                q[b] = _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(zero, ai, as[b]), ai, ab[b]);
            }
            const vec m = _mm512_madd52lo_epu64(zero, d, k);
            const vec carry = _mm512_maskz_srli_epi64(0xff, _mm512_add_epi64(d, round), 52);
            // Column i+2 before m's products: R's lane 2, this step's a_i
            // products there, and the next two steps' (z).
            const vec ahead = _mm512_add_epi64(
                _mm512_add_epi64(lane_of(r[0], 2), lane_of(q[0], 1)),
                _mm512_set1_epi64(static_cast<long long>(z[i])));
            d = _mm512_add_epi64(_mm512_madd52lo_epu64(e, m, m1), _mm512_madd52hi_epu64(carry, m, m0));
            e = _mm512_add_epi64(_mm512_madd52lo_epu64(ahead, m, m2), _mm512_madd52hi_epu64(zero, m, m1));
            q[0] = _mm512_mask_add_epi64(q[0], 0x01, q[0], carry);
#pragma GCC unroll 8
            for (int b = 0; b < blocks; ++b) {
                const vec above = b + 1 < blocks ? r[b + 1] : zero;
                const vec aligned = _mm512_maskz_alignr_epi64(0xff, above, r[b], 1);
                r[b] = _mm512_add_epi64(_mm512_madd52lo_epu64(aligned, m, ms[b]),
                                        _mm512_madd52hi_epu64(q[b], m, mb[b]));
            }
        }
        // R holds the result in 64-bit lanes: to 52-bit limbs, every
        // lane's carry moved up a lane at once until none is left.
        const vec low = broadcast(low52);
        __mmask8 over;
        do {
            vec below = zero;
            over = 0;
            for (int b = 0; b < blocks; ++b) {
                const vec up = _mm512_maskz_srli_epi64(0xff, r[b], 52);
                r[b] = _mm512_add_epi64(_mm512_and_si512(r[b], low),
                                        _mm512_maskz_alignr_epi64(0xff, up, below, 7));
                below = up;
                over |= _mm512_cmpgt_epu64_mask(r[b], low);
            }
        } while (over);
        for (int b = 0; b < blocks; ++b) _mm512_store_si512(s.a + 8 * b, r[b]);
    }
}

}  // namespace reference

bool has_ifma() { return tolvane::lock::available(path::ifma); }

// The reference loop's state for x·R mod M, M = c·N, R = 2^2080.
void prepare(reference::state& s, mpz_srcptr m, mpz_srcptr x) {
    number t, limb;
    mpz_setbit(limb.get(), 52);
    mpz_invert(t.get(), m, limb.get());
    mpz_sub(t.get(), limb.get(), t.get());
    s.inverse = mpz_get_ui(t.get());
    mpz_export(s.m, nullptr, -1, sizeof(std::uint64_t), 0, 12, m);
    mpz_mul_2exp(t.get(), x, 52 * reference::limbs);
    mpz_mod(t.get(), t.get(), m);
    mpz_export(s.a, nullptr, -1, sizeof(std::uint64_t), 0, 12, t.get());
}

// The reference's value out of its form, to check it against GMP.
void settle(const reference::state& s, mpz_srcptr m, mpz_ptr y) {
    number r;
    mpz_import(y, reference::limbs, -1, sizeof(std::uint64_t), 0, 12, s.a);
    mpz_setbit(r.get(), 52 * reference::limbs);
    mpz_invert(r.get(), r.get(), m);
    mpz_mul(y, y, r.get());
    mpz_mod(y, y, m);
}

struct contender {
    std::string name;
    std::function<std::uint64_t()> batch;
    std::vector<double> rates;
    double best() const { return *std::max_element(rates.begin(), rates.end()); }
    double median() const {
        std::vector<double> sorted = rates;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (rounds < 1) rounds = 1;
    number n, x, c, cn, value, exponent;
    tolvane::testing::draw_puzzle(static_cast<unsigned long>(time(nullptr)), n, x, c);
    mpz_mul(cn.get(), c.get(), n.get());
    std::string modulus = hex(n.get()), base = hex(x.get());
    const tolvane::lock::puzzle puzzle{modulus.c_str(), base.c_str(), 0, mpz_get_ui(c.get())};
    namespace mont64 = tolvane::lock::montgomery::mont64;
    const mont64::kernel fastest_kernel = mont64::chosen();

    std::vector<contender> all;
    // The program's ways, as the seal measures them: a round of work each.
    auto way = [&](path how) {
        return [&puzzle, how] {
            double rate = tolvane::lock::measure(puzzle, how, 1, round_seconds);
            return static_cast<std::uint64_t>(rate * round_seconds);
        };
    };
    for (path how : tolvane::lock::every_path) {
        if (tolvane::lock::available(how)) {
            all.push_back({std::string(tolvane::lock::describe(how)) + " (program, c*N)", way(how), {}});
        }
    }
    // The 64-bit way's portable kernel too, where the CPU's choice is the
    // mulx one: what a core without BMI2 and ADX (or valgrind) runs.
    if (fastest_kernel != mont64::kernel::portable) {
        all.push_back({"  its portable kernel", [&] {
                           mont64::choose(mont64::kernel::portable);
                           double rate = tolvane::lock::measure(puzzle, path::mont64, 1, round_seconds);
                           mont64::choose(fastest_kernel);
                           return static_cast<std::uint64_t>(rate * round_seconds);
                       }, {}});
    }
    reference::state ref;
    prepare(ref, cn.get(), x.get());
    if (has_ifma()) {
        all.push_back({"reference IFMA loop (c*N)", [&ref] {
                           reference::square(ref, 1024);
                           return std::uint64_t{1024};
                       }, {}});
    }
    mpz_set(value.get(), x.get());
    mpz_setbit(exponent.get(), tolvane::lock::work::step);
    all.push_back({"GMP mpz_powm (N)", [&] {
                       mpz_powm(value.get(), value.get(), exponent.get(), n.get());
                       return tolvane::lock::work::step;
                   }, {}});
    openssl_loop openssl_n(n.get(), x.get()), openssl_cn(cn.get(), x.get());
    all.push_back({"OpenSSL Montgomery (N)", std::ref(openssl_n), {}});
    all.push_back({"OpenSSL Montgomery (c*N)", std::ref(openssl_cn), {}});

    // The reference must reach the program's result: a loop that squares
    // wrongly proves nothing about speed.
    if (has_ifma()) {
        reference::state check;
        prepare(check, cn.get(), x.get());
        reference::square(check, 1000);
        number y, e, expected;
        settle(check, cn.get(), y.get());
        mpz_setbit(e.get(), 1000);
        mpz_powm(expected.get(), x.get(), e.get(), cn.get());
        if (mpz_cmp(y.get(), expected.get()) != 0) {
            std::fprintf(stderr, "floor_rate: the reference loop squares wrongly\n");
            return 1;
        }
    }

    for (int round = 0; round < rounds; ++round) {
        for (contender& one : all) one.rates.push_back(round_rate(one.batch));
    }

    std::printf("N of %zu bits, c = %lu; squarings per CPU second over %d rounds of %.1f s, "
                "taken in turns\n",
                mpz_sizeinbase(n.get(), 2), mpz_get_ui(c.get()), rounds, round_seconds);
    std::printf("  %-36s %10s %10s\n", "", "median", "best");
    for (const contender& one : all) {
        std::printf("  %-36s %10.0f %10.0f\n", one.name.c_str(), one.median(), one.best());
    }
    auto median_of = [&](const std::string& name) {
        for (const contender& one : all) {
            if (one.name == name) return one.median();
        }
        return 0.0;
    };
    const double ifma = median_of("AVX-512 IFMA (program, c*N)");
    const double wide = median_of("64-bit Montgomery (program, c*N)");
    const double powm = median_of("GMP mpz_powm (N)");
    const double openssl = median_of("OpenSSL Montgomery (N)");
    std::printf("ratios of medians:\n");
    if (ifma > 0) {
        std::printf("  IFMA way / reference IFMA loop:       %.2f  (goal at least 1.0)\n",
                    ifma / median_of("reference IFMA loop (c*N)"));
        std::printf("  IFMA way / GMP mpz_powm:              %.2f  (goal at least 4.0)\n", ifma / powm);
    }
    std::printf("  64-bit way / OpenSSL modulo N:        %.2f  (goal at least 1.0)\n", wide / openssl);
    std::printf("  64-bit way / GMP mpz_powm:            %.2f\n", wide / powm);
    if (ifma > 0) std::printf("  IFMA way / 64-bit way:                %.2f\n", ifma / wide);
    return 0;
}
