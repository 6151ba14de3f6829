// The floor's squarings and their self-check, each step on the chosen way
// (GMP's exponentiation, or a fast form of lock/montgomery.h).
#include "lock/work.h"

#include <algorithm>

namespace tolvane::lock {

// c must be prime for the check to hold (x's exponent counts modulo c-1);
// a composite c is a damaged header, not a faulty machine.
bool work::start(const puzzle& p, path how) noexcept {
    if (!available(how) || !read_hex(p.modulus, modulus_) || !read_hex(p.base, base_) ||
        p.check < 3 || p.check >= check_limit) {
        return false;
    }
    number c;
    mpz_set_ui(c.get(), p.check);
    if (mpz_cmp(base_.get(), modulus_.get()) >= 0 || mpz_fdiv_ui(base_.get(), p.check) == 0 ||
        mpz_even_p(modulus_.get()) || mpz_sizeinbase(modulus_.get(), 2) > 2048 ||
        mpz_probab_prime_p(c.get(), 30) == 0) {
        return false;
    }
    how_ = trying_ = how;
    broken_ = false;
    check_ = p.check;
    total_ = p.squarings;
    done_ = earlier_at_ = furthest_ = failures_ = faults_ = 0;
    faulty_ways_ = 0;
    mpz_mul_ui(working_modulus_.get(), modulus_.get(), check_);
    if (!prepare(how)) return false;
    mpz_set(good_.get(), base_.get());
    mpz_set(earlier_.get(), base_.get());
    load(base_.get());
    return true;
}

// N of at most 2048 bits and c below 2^30 keep M = c·N below R/4 in both
// fast forms, as their squarings need.
static_assert(2048 + 30 + 2 <= montgomery::ifma::layout.bits * montgomery::ifma::layout.limbs);
static_assert(2048 + 30 + 2 <= montgomery::mont64::layout.bits * montgomery::mont64::layout.limbs);
static_assert(check_limit == std::uint64_t{1} << 30);

// The way that the next step runs on, with its constants: -M⁻¹ modulo a
// limb and R⁻¹ modulo M.
bool work::prepare(path how) noexcept {
    trying_ = how;
    if (how == path::gmp) return true;
    form_ = how == path::ifma ? montgomery::ifma::layout : montgomery::mont64::layout;
    mp_bitcnt_t r_bits = mp_bitcnt_t{form_.bits} * form_.limbs;
    mpz_srcptr m = working_modulus_.get();
    number limb, r;
    mpz_setbit(limb.get(), form_.bits);
    if (!mpz_invert(r.get(), m, limb.get())) return false;
    mpz_sub(r.get(), limb.get(), r.get());
    fast_modulus_.inverse = mpz_get_ui(r.get());
    mpz_set_ui(r.get(), 0);
    mpz_setbit(r.get(), r_bits);
    if (!mpz_invert(unmont_.get(), r.get(), m)) return false;
    std::uint64_t* words = fast_modulus_.m;
    std::fill(words, words + montgomery::most_limbs, 0);
    mpz_export(words, nullptr, -1, sizeof *words, 0, 64 - form_.bits, m);
    return true;
}

// v·R mod M into the running value.
void work::load(mpz_srcptr v) noexcept {
    mpz_set(value_.get(), v);
    if (trying_ == path::gmp) return;
    number t;
    mpz_mul_2exp(t.get(), v, mp_bitcnt_t{form_.bits} * form_.limbs);
    mpz_mod(t.get(), t.get(), working_modulus_.get());
    std::fill(fast_, fast_ + montgomery::most_limbs, 0);
    mpz_export(fast_, nullptr, -1, sizeof *fast_, 0, 64 - form_.bits, t.get());
}

// The running value out of the fast form: v·R⁻¹ mod M.
void work::settle() noexcept {
    if (trying_ == path::gmp) return;
    mpz_import(value_.get(), form_.limbs, -1, sizeof *fast_, 0, 64 - form_.bits, fast_);
    mpz_mul(value_.get(), value_.get(), unmont_.get());
    mpz_mod(value_.get(), value_.get(), working_modulus_.get());
}

void work::flip(mp_bitcnt_t bit) noexcept {
    if (trying_ == path::gmp) {
        mpz_combit(value_.get(), bit);
        return;
    }
    fast_[bit / form_.bits % form_.limbs] ^= std::uint64_t{1} << bit % form_.bits;
}

void work::square(std::uint64_t count) noexcept {
    switch (trying_) {
    case path::ifma:
        montgomery::ifma::square(fast_modulus_, fast_, count);
        return;
    case path::mont64:
        montgomery::mont64::square(fast_modulus_, fast_, count);
        return;
    case path::gmp:
        break;
    }
    if (mpz_sizeinbase(exponent_.get(), 2) != count + 1 || !mpz_tstbit(exponent_.get(), count)) {
        mpz_set_ui(exponent_.get(), 0);
        mpz_setbit(exponent_.get(), count);
    }
    mpz_powm(value_.get(), value_.get(), exponent_.get(), working_modulus_.get());
}

// Whether v agrees modulo c with x^(2^at): c is prime and x no multiple of
// it, so the exponent counts modulo c-1.
bool work::passes(mpz_srcptr v, std::uint64_t at) const noexcept {
    number e, order, expected;
    mpz_set_ui(order.get(), check_ - 1);
    mpz_set_ui(e.get(), 2);
    mpz_powm_ui(e.get(), e.get(), at, order.get());
    mpz_set_ui(order.get(), check_);
    mpz_powm(expected.get(), base_.get(), e.get(), order.get());
    return mpz_fdiv_ui(v, check_) == mpz_get_ui(expected.get());
}

// Whether the step just run is to fail, as the tests' faults ask.
bool work::faulty() const noexcept {
    return faults_ > 0 || (faulty_ways_ >> static_cast<unsigned>(trying_) & 1u) != 0;
}

// Back to the last value that still passes: a fault may have struck the
// saved value too, and redoing from it would fail for ever. Loaded for the
// way `next`.
void work::recover(path next) noexcept {
    if (!passes(good_.get(), done_)) {
        if (passes(earlier_.get(), earlier_at_)) {
            done_ = earlier_at_;
            mpz_set(good_.get(), earlier_.get());
        } else {
            done_ = earlier_at_ = 0;
            mpz_set(good_.get(), base_.get());
            mpz_set(earlier_.get(), base_.get());
        }
    }
    // The constants of a way that a CPU runs are always found (M is odd);
    // should they not be, the work's own way redoes the step.
    if (next != trying_ && !prepare(next)) prepare(how_);
    load(good_.get());
}

work::progress work::advance() noexcept {
    if (broken_) return progress::broken;
    std::uint64_t count = total_ - done_ < step ? total_ - done_ : step;
    if (count == 0) return progress::advanced;
    square(count);
    if (faulty()) flip(0);
    if (faults_ > 0) --faults_;
    settle();
    if (passes(value_.get(), done_ + count)) {
        mpz_swap(earlier_.get(), good_.get());
        earlier_at_ = done_;
        done_ += count;
        mpz_set(good_.get(), value_.get());
        how_ = trying_;
        if (done_ > furthest_) {
            furthest_ = done_;
            failures_ = 0;
        }
        return progress::advanced;
    }
    // Redone on the next slower way; when even GMP failed, counted, and
    // redone on the work's own way. Counted until the work passes where it
    // never was: a fault that strikes the same step on every way, or sends
    // the work back to x each time, ends.
    path next = trying_;
    if (!slower(trying_, next)) {
        if (++failures_ > most_failures) {
            broken_ = true;
            return progress::broken;
        }
        next = how_;
    }
    recover(next);
    return progress::redone;
}

}  // namespace tolvane::lock
