// The lock on the stored values: the puzzle, its primes and its rate, the
// box sealed under its key, and the author's trapdoor.
#include "tools/seal/seal.h"

#include "lock/measure.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace tolvane::seal {
namespace {

// `count` bytes from the system's secure random source.
std::optional<std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t got = 0; got < count;) {
        ssize_t n = ::getrandom(out.data() + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return out;
}

bool random_number(std::size_t bytes, tolvane::lock::number& into) {
    auto raw = random_bytes(bytes);
    if (!raw) return false;
    mpz_import(into.get(), raw->size(), 1, 1, 1, 0, raw->data());
    return true;
}

// A random prime of exactly `bits` bits, its top two bits set, so that the
// product of two has twice as many.
bool random_prime(mp_bitcnt_t bits, tolvane::lock::number& p) {
    do {
        if (!random_number((bits + 7) / 8, p)) return false;
        mpz_fdiv_r_2exp(p.get(), p.get(), bits);
        mpz_setbit(p.get(), bits - 1);
        mpz_setbit(p.get(), bits - 2);
        mpz_nextprime(p.get(), p.get());
    } while (mpz_sizeinbase(p.get(), 2) != bits);
    return true;
}

// The rate is the best of several short rounds timed by the thread's CPU
// clock: other load on the machine slows the wall clock, not the work.
constexpr int measure_rounds = 8;
constexpr double measure_seconds = 0.15;

std::string hex(mpz_srcptr v) {
    std::string text(mpz_sizeinbase(v, 16) + 2, '\0');
    mpz_get_str(text.data(), 16, v);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// A new puzzle's numbers: N's factors too, which only the seal sees.
struct drawn {
    tolvane::lock::number p, q, n, x, c;
};

// N, x and c of a new puzzle, into `out` as the header stores them.
std::optional<int> draw_puzzle(drawn& d, locked& out) {
    if (!random_prime(1024, d.p) || !random_prime(1024, d.q) || !random_prime(30, d.c)) {
        return fail(std::string("cannot draw the puzzle: ") + std::strerror(errno));
    }
    mpz_mul(d.n.get(), d.p.get(), d.q.get());
    do {
        if (!random_number(256, d.x)) return fail("cannot draw the puzzle's base");
        mpz_mod(d.x.get(), d.x.get(), d.n.get());
    } while (mpz_cmp_ui(d.x.get(), 1) <= 0 || mpz_divisible_p(d.x.get(), d.c.get()));
    out.modulus = hex(d.n.get());
    out.base = hex(d.x.get());
    out.check = mpz_get_ui(d.c.get());
    return std::nullopt;
}

// This machine's squarings per second on the puzzle's own N, the way `how`.
std::optional<int> measure_rate(tolvane::lock::path how, locked& out) {
    tolvane::lock::puzzle puzzle{out.modulus.c_str(), out.base.c_str(), 0, out.check};
    // Whole squarings per second: the report shows the very rate that T is of.
    out.rate = std::floor(tolvane::lock::measure(puzzle, how, measure_rounds, measure_seconds));
    out.measured = how;
    if (!(out.rate >= 1)) return fail("cannot measure the squaring rate");
    return std::nullopt;
}

// The puzzle for a floor: N, x, c and T, and y through the trapdoor
// (x^(2^T mod φ(N)) mod N), which only the author keeps.
std::optional<int> make_puzzle(const settings& set, locked& out, tolvane::lock::key_bytes& key) {
    using tolvane::lock::number;
    drawn d;
    number phi, e, y;
    if (auto status = draw_puzzle(d, out)) return status;
    if (set.rate) {
        out.rate = *set.rate;
    } else if (auto status = measure_rate(set.how, out)) {
        return status;
    }
    if (too_long(*set.floor, out.rate)) return too_long_error();
    out.squarings =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(*set.floor * out.rate));
    // N's factors after y: the readers take the first line, and a test can
    // see how N was made.
    const std::string factors = hex(d.p.get()) + "\n" + hex(d.q.get());
    mpz_sub_ui(d.p.get(), d.p.get(), 1);
    mpz_sub_ui(d.q.get(), d.q.get(), 1);
    mpz_mul(phi.get(), d.p.get(), d.q.get());
    mpz_set_ui(e.get(), 2);
    mpz_powm_ui(e.get(), e.get(), out.squarings, phi.get());
    mpz_powm(y.get(), d.x.get(), e.get(), d.n.get());
    out.trapdoor = hex(y.get()) + "\n" + factors;
    if (!tolvane::lock::derive(y.get(), d.n.get(), key)) return fail("cannot derive the key");
    return std::nullopt;
}

}  // namespace

// T that is too large to keep: 10^19 squarings take a fast machine
// centuries, and T must fit 64 bits.
bool too_long(double floor, double rate) {
    return floor * rate >= 1e19;
}

int too_long_error() {
    return fail("the floor is too long: T would pass 10^19");
}

// Seals the three values into the box: under a key stored beside it, or,
// with --floor, under the key that the puzzle's work gives.
std::optional<int> lock_values(const settings& set, const sealed_message& s, locked& out) {
    tolvane::lock::key_bytes key{};
    if (set.floor) {
        if (auto status = make_puzzle(set, out, key)) return status;
    } else {
        auto raw = random_bytes(key.size());
        if (!raw) return fail(std::string("cannot draw the key: ") + std::strerror(errno));
        std::copy(raw->begin(), raw->end(), key.begin());
        out.key = tolvane::lock::to_base64(*raw);
    }
    auto nonce = random_bytes(tolvane::lock::nonce_size);
    if (!nonce) return fail(std::string("cannot draw the nonce: ") + std::strerror(errno));
    tolvane::lock::puzzle puzzle{out.modulus.c_str(), out.base.c_str(), out.squarings, out.check};
    std::string plain = s.ciphertext + "\n" + s.key + "\n" + s.seed;
    out.nonce = tolvane::lock::to_base64(*nonce);
    out.box = tolvane::lock::to_base64(
        tolvane::lock::close(key, reinterpret_cast<const std::uint8_t*>(nonce->data()),
                             tolvane::lock::bound_data(puzzle), plain));
    return std::nullopt;
}

// --measure: the way of squaring and its rate on a fresh N, alone on
// standard output, with the options that seal at that rate elsewhere.
int show_rate(const settings& set) {
    drawn d;
    locked l;
    if (auto status = draw_puzzle(d, l)) return *status;
    if (auto status = measure_rate(set.how, l)) return *status;
    std::cout << tolvane::lock::describe(set.how) << ", " << rate_text(l.rate)
              << " (seal with --rate " << std::llround(l.rate) << ")" << std::endl;
    return std::cout ? 0 : fail("cannot write to standard output");
}

std::string trapdoor_path(const options& opt, const std::string& header) {
    return opt.trapdoor ? *opt.trapdoor : header + ".trapdoor";
}

// The trapdoor goes to a file of the author's own, readable by no one else
// when it is new, before the header that needs it.
int write_trapdoor(const std::string& path, const locked& l) {
    mode_t old = ::umask(077);
    int status = write_file(path, l.trapdoor + "\n");
    ::umask(old);
    return status;
}

}  // namespace tolvane::seal
