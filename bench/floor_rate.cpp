// The floor's squarings per second: the program's own loop (story/lock.h,
// modulo c·N, with its checkpoints) against bare GMP loops modulo N alone,
// on the same fresh 2048-bit N. The three take turns, half a second each,
// for the rounds given (default 10), and each shows its best round: on a
// shared machine, the others' load falls on every loop alike.
//
//     cmake --build build --target floor_rate && build/floor_rate [ROUNDS]
#include "story/lock.h"

#include <gmp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <string>

namespace {

using tolvane::lock::number;
using clock_type = std::chrono::steady_clock;

// Squarings per second of `run`, which does a batch and answers how many.
double rate(double seconds, const std::function<std::uint64_t()>& run) {
    const auto start = clock_type::now();
    std::uint64_t done = 0;
    std::chrono::duration<double> spent{};
    while (spent.count() < seconds) {
        done += run();
        spent = clock_type::now() - start;
    }
    return static_cast<double>(done) / spent.count();
}

std::string hex(mpz_srcptr v) {
    std::string text(mpz_sizeinbase(v, 16) + 2, '\0');
    mpz_get_str(text.data(), 16, v);
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    gmp_randstate_t random;
    gmp_randinit_default(random);
    number p, q, n, x, c, value, exponent;
    for (number* f : {&p, &q}) {
        mpz_urandomb(f->get(), random, 1024);
        mpz_setbit(f->get(), 1023);
        mpz_nextprime(f->get(), f->get());
    }
    mpz_mul(n.get(), p.get(), q.get());
    mpz_urandomm(x.get(), random, n.get());
    mpz_setbit(c.get(), 29);  // a 30-bit c, as the seal draws
    mpz_setbit(c.get(), 28);
    mpz_nextprime(c.get(), c.get());
    std::string modulus = hex(n.get()), base = hex(x.get());
    tolvane::lock::work w;
    if (!w.start({modulus.c_str(), base.c_str(), UINT64_MAX, mpz_get_ui(c.get())})) return 1;
    mpz_set(value.get(), x.get());
    mpz_setbit(exponent.get(), tolvane::lock::work::step);
    double program = 0, squaring = 0, powm = 0;
    for (int round = 0; round < rounds; ++round) {
        program = std::max(program, rate(0.5, [&] {
            std::uint64_t before = w.done();
            w.advance();
            return w.done() - before;
        }));
        squaring = std::max(squaring, rate(0.5, [&] {
            for (int k = 0; k < 1024; ++k) {
                mpz_mul(value.get(), value.get(), value.get());
                mpz_mod(value.get(), value.get(), n.get());
            }
            return std::uint64_t{1024};
        }));
        powm = std::max(powm, rate(0.5, [&] {
            mpz_powm(value.get(), value.get(), exponent.get(), n.get());
            return tolvane::lock::work::step;
        }));
    }
    std::printf("program's loop (mod c*N, checked): %.0f squarings/s\n", program);
    std::printf("bare mpz_mul + mpz_mod (mod N):    %.0f squarings/s  (program %.2fx)\n",
                squaring, program / squaring);
    std::printf("bare mpz_powm by 2^%llu (mod N):    %.0f squarings/s  (program %.2fx)\n",
                static_cast<unsigned long long>(tolvane::lock::work::step), powm,
                program / powm);
    gmp_randclear(random);
    return 0;
}
