// The floor's squarings per second of CPU time, in one run on one fresh
// 2048-bit N and a c as the seal draws it: each way of lock/ways.h that
// this CPU runs (through lock::measure, the seal's own loop, with its
// checkpoints; the 64-bit way also in its portable kernel), beside what a
// player could take off the shelf: GMP's mpz_powm by 2^16384, and
// OpenSSL's BN_mod_mul_montgomery squaring (r = r·r), modulo N as a player
// would run it and modulo c·N as the program must. Each shows its best round of the rounds given (default 10,
// half a second each), timed by the thread's CPU clock, so that other
// loads on a shared machine fall on no one loop.
//
//     cmake --build build --target floor_rate && build/floor_rate [ROUNDS]
#include "lock/measure.h"
#include "lock/work.h"
#include "tests/drawn_puzzle.h"

#include <gmp.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// Squarings per CPU second of `batch`, which does some and answers how
// many: the best of `rounds`.
template <typename Batch>
double best_rate(int rounds, Batch batch) {
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        std::uint64_t done = 0;
        double began = thread_seconds(), spent = 0;
        while (spent < round_seconds) {
            done += batch();
            spent = thread_seconds() - began;
        }
        best = std::max(best, static_cast<double>(done) / spent);
    }
    return best;
}

std::string hex(mpz_srcptr v) {
    std::vector<char> text(mpz_sizeinbase(v, 16) + 2);
    mpz_get_str(text.data(), 16, v);
    return text.data();
}

double openssl_rate(int rounds, mpz_srcptr modulus, mpz_srcptr base) {
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    BIGNUM *n = nullptr, *r = nullptr;
    std::string nh = hex(modulus), xh = hex(base);
    BN_hex2bn(&n, nh.c_str());
    BN_hex2bn(&r, xh.c_str());
    BN_MONT_CTX_set(mont, n, ctx);
    BN_to_montgomery(r, r, mont, ctx);
    double rate = best_rate(rounds, [&] {
        for (int k = 0; k < 1024; ++k) BN_mod_mul_montgomery(r, r, r, mont, ctx);
        return std::uint64_t{1024};
    });
    BN_free(r);
    BN_free(n);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (rounds < 1) rounds = 1;
    number n, x, c, cn, value, exponent;
    tolvane::testing::draw_puzzle(static_cast<unsigned long>(time(nullptr)), n, x, c);
    mpz_mul(cn.get(), c.get(), n.get());
    std::string modulus = hex(n.get()), base = hex(x.get());
    const tolvane::lock::puzzle puzzle{modulus.c_str(), base.c_str(), 0, mpz_get_ui(c.get())};

    double rates[3] = {};
    for (path how : tolvane::lock::every_path) {
        if (tolvane::lock::available(how)) {
            rates[static_cast<int>(how)] = tolvane::lock::measure(puzzle, how, rounds, round_seconds);
        }
    }
    // The 64-bit way's portable kernel too, where the CPU's choice is the
    // mulx one: what a core without BMI2 and ADX (or valgrind) runs.
    namespace mont64 = tolvane::lock::montgomery::mont64;
    double portable = 0;
    if (mont64::chosen() != mont64::kernel::portable) {
        const mont64::kernel fastest = mont64::chosen();
        mont64::choose(mont64::kernel::portable);
        portable = tolvane::lock::measure(puzzle, path::mont64, rounds, round_seconds);
        mont64::choose(fastest);
    }
    mpz_set(value.get(), x.get());
    mpz_setbit(exponent.get(), tolvane::lock::work::step);
    double powm = best_rate(rounds, [&] {
        mpz_powm(value.get(), value.get(), exponent.get(), n.get());
        return tolvane::lock::work::step;
    });
    double openssl_n = openssl_rate(rounds, n.get(), x.get());
    double openssl_cn = openssl_rate(rounds, cn.get(), x.get());

    std::printf("N of %zu bits, c = %lu; squarings per CPU second, best of %d rounds of %.1f s\n",
                mpz_sizeinbase(n.get(), 2), mpz_get_ui(c.get()), rounds, round_seconds);
    std::printf("  GMP mpz_powm (mod N):                       %9.0f\n", powm);
    std::printf("  OpenSSL BN_mod_mul_montgomery (mod N):      %9.0f\n", openssl_n);
    std::printf("  OpenSSL BN_mod_mul_montgomery (mod c*N):    %9.0f\n", openssl_cn);
    for (path how : tolvane::lock::every_path) {
        double rate = rates[static_cast<int>(how)];
        if (rate == 0) {
            std::printf("  %-24s not available on this CPU\n", tolvane::lock::describe(how));
            continue;
        }
        std::printf("  %-20s (mod c*N, checked): %9.0f  = %.2fx GMP, %.2fx OpenSSL mod N, "
                    "%.2fx OpenSSL mod c*N%s\n",
                    tolvane::lock::describe(how), rate, rate / powm, rate / openssl_n,
                    rate / openssl_cn, how == tolvane::lock::fastest() ? "  (the fastest here)" : "");
    }
    if (portable > 0) {
        std::printf("  %-20s (mod c*N, checked): %9.0f  = %.2fx GMP, %.2fx OpenSSL mod N, "
                    "%.2fx OpenSSL mod c*N\n",
                    "  portable kernel", portable, portable / powm, portable / openssl_n,
                    portable / openssl_cn);
    }
    double ifma = rates[static_cast<int>(path::ifma)], wide = rates[static_cast<int>(path::mont64)];
    if (ifma > 0 && wide > 0) {
        std::printf("AVX-512 IFMA / 64-bit Montgomery: %.2f\n", ifma / wide);
    }
    return 0;
}
