// A puzzle drawn as the seal draws one, from GMP's seeded random numbers
// rather than the system's: N of two 1024-bit primes with their top two
// bits set, x below N, and a 30-bit prime c with its top two bits set. The
// lock's tests and the floor's rate bench both square on it.
#pragma once

#include "lock/number.h"

#include <gmp.h>

#include <initializer_list>

namespace tolvane::testing {

inline void draw_puzzle(unsigned long seed, lock::number& n, lock::number& x, lock::number& c) {
    gmp_randstate_t random;
    gmp_randinit_default(random);
    gmp_randseed_ui(random, seed);
    lock::number p, q;
    for (lock::number* f : {&p, &q}) {
        mpz_urandomb(f->get(), random, 1024);
        mpz_setbit(f->get(), 1023);
        mpz_setbit(f->get(), 1022);  // N of 2048 bits
        mpz_nextprime(f->get(), f->get());
    }
    mpz_mul(n.get(), p.get(), q.get());
    mpz_urandomm(x.get(), random, n.get());
    mpz_urandomb(c.get(), random, 28);
    mpz_setbit(c.get(), 29);
    mpz_setbit(c.get(), 28);
    mpz_nextprime(c.get(), c.get());
    gmp_randclear(random);
}

}  // namespace tolvane::testing
