// The lock on the stored values: nettle's ChaCha20-Poly1305, HKDF and
// Base64, GMP's exponentiation. No cryptography of our own.
#include "story/lock.h"

#include <nettle/base64.h>
#include <nettle/chacha-poly1305.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace tolvane::lock {
namespace {

// The HKDF info label; derive passes sizeof info - 1, so the terminating NUL is left out, and any
// change to it gives every sealed header a different key.
constexpr char info[] = "tolvane floor";

const std::uint8_t* bytes_of(const std::string& s) noexcept {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The associated data has to go in before any encrypt or decrypt call on the context, so close and
// open both call this first.
void begin(chacha_poly1305_ctx& ctx, const key_bytes& key, const std::uint8_t* nonce,
           const std::string& bound) noexcept {
    chacha_poly1305_set_key(&ctx, key.data());
    chacha_poly1305_set_nonce(&ctx, nonce);
    chacha_poly1305_update(&ctx, bound.size(), bytes_of(bound));
}

}  // namespace

// True only for non-empty text that GMP reads whole in base 16 and whose value is above zero.
bool read_hex(const char* text, number& into) noexcept {
    if (!*text || mpz_set_str(into.get(), text, 16) != 0) return false;
    return mpz_sgn(into.get()) > 0;
}

// The numbers through printf: std::to_string would bring a table of C++'s
// runtime that the program then exports.
std::string bound_data(const puzzle& p) {
    // Two 64-bit numbers take at most 20 digits each, so with two colons and the NUL 43 bytes
    // suffice; T = 1000 and c = 7 give "1000:7:" followed by N, a colon and x.
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "%llu:%llu:",
                  static_cast<unsigned long long>(p.squarings),
                  static_cast<unsigned long long>(p.check));
    return numbers + std::string(p.modulus) + ":" + p.base;
}

// size is N's length in bytes, rounded up: a 2048-bit N gives 256.
key_bytes derive(mpz_srcptr y, mpz_srcptr modulus) noexcept {
    std::size_t size = (mpz_sizeinbase(modulus, 2) + 7) / 8, count = 0;
    std::vector<std::uint8_t> secret(size, 0);
    // Big-endian, padded at the front to N's length: one y, one encoding.
    std::vector<std::uint8_t> raw((mpz_sizeinbase(y, 2) + 7) / 8 + 1, 0);
    // count is y's length in bytes; a y of 250 bytes under that N lands at offset 6, behind six
    // zero bytes, so each y has one fixed-length encoding.
    mpz_export(raw.data(), &count, 1, 1, 1, 0, y);
    if (count <= size) std::memcpy(secret.data() + size - count, raw.data(), count);
    hmac_sha256_ctx mac;
    std::uint8_t prk[SHA256_DIGEST_SIZE];
    // A zero-length HMAC key is HKDF's empty salt; extract turns the padded y into a 32-byte PRK,
    // and expand with the info label stretches it to key_size bytes.
    hmac_sha256_set_key(&mac, 0, nullptr);
    hkdf_extract(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                 reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest),
                 SHA256_DIGEST_SIZE, secret.size(), secret.data(), prk);
    key_bytes key;
    hmac_sha256_set_key(&mac, sizeof prk, prk);
    hkdf_expand(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest),
                SHA256_DIGEST_SIZE, sizeof info - 1, reinterpret_cast<const std::uint8_t*>(info),
                key.size(), key.data());
    std::memset(prk, 0, sizeof prk);
    return key;
}

std::string close(const key_bytes& key, const std::uint8_t* nonce, const std::string& bound,
                  const std::string& plain) {
    chacha_poly1305_ctx ctx;
    begin(ctx, key, nonce, bound);
    // The box is the ciphertext followed by tag_size bytes of tag: 10 bytes of text give a 26-byte
    // box.
    std::string box(plain.size() + tag_size, '\0');
    auto* out = reinterpret_cast<std::uint8_t*>(box.data());
    chacha_poly1305_encrypt(&ctx, plain.size(), out, bytes_of(plain));
    chacha_poly1305_digest(&ctx, tag_size, out + plain.size());
    return box;
}

bool open(const key_bytes& key, const std::uint8_t* nonce, const std::string& bound,
          const std::string& box, std::string& plain) {
    // A box shorter than its tag cannot hold one; plain is then left as it was.
    if (box.size() < tag_size) return false;
    std::size_t len = box.size() - tag_size;
    chacha_poly1305_ctx ctx;
    begin(ctx, key, nonce, bound);
    plain.assign(len, '\0');
    chacha_poly1305_decrypt(&ctx, len, reinterpret_cast<std::uint8_t*>(plain.data()),
                            bytes_of(box));
    std::uint8_t tag[tag_size];
    chacha_poly1305_digest(&ctx, tag_size, tag);
    // memeql_sec compares in time that does not depend on where the bytes differ.
    if (memeql_sec(tag, bytes_of(box) + len, tag_size)) return true;
    plain.assign(len, '\0');  // the unauthenticated text goes no further
    // After a tag mismatch plain always ends empty.
    plain.clear();
    return false;
}

std::string to_base64(const std::string& bytes) {
    // Four characters for every three bytes, rounded up; the string holds exactly that many.
    std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(text.data(), bytes.size(), bytes_of(bytes));
    return text;
}

bool from_base64(const char* text, std::size_t len, std::string& bytes) {
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    // BASE64_DECODE_LENGTH is an upper bound: 44 characters of a 32-byte key reserve 33 bytes, and
    // the resize below trims to the 32 actually written.
    bytes.assign(BASE64_DECODE_LENGTH(len), '\0');
    std::size_t out = bytes.size();
    bool ok = base64_decode_update(&ctx, &out, reinterpret_cast<std::uint8_t*>(bytes.data()),
                                   len, text) &&
              base64_decode_final(&ctx);
    // On failure bytes ends empty, never holding part of a decode.
    bytes.resize(ok ? out : 0);
    return ok;
}

bool decode_key(std::string_view text, key_bytes& key) {
    std::string raw;
    // The text has to decode to exactly key_size bytes; 44 characters of Base64 give 32.
    if (!from_base64(text.data(), text.size(), raw) || raw.size() != key.size()) return false;
    std::copy(raw.begin(), raw.end(), key.begin());
    return true;
}

bool open_stored(const key_bytes& key, std::string_view nonce, std::string_view box,
                 const puzzle& p, std::string& plain) {
    std::string raw_nonce, raw_box;
    // Each test short-circuits: a nonce that is not exactly nonce_size bytes stops before the box
    // is decoded, and bound_data makes any change to N, x, T or c fail the tag.
    return from_base64(nonce.data(), nonce.size(), raw_nonce) && raw_nonce.size() == nonce_size &&
           from_base64(box.data(), box.size(), raw_box) &&
           open(key, bytes_of(raw_nonce), bound_data(p), raw_box, plain);
}

namespace {

struct way {
    path how;
    const char* label;
    const char* description;
};

// way_of falls back to ways[2], so GMP has to stay third; the order of preference comes from
// every_path, not from this table.
constexpr way ways[] = {
    {path::ifma, "ifma", "AVX-512 IFMA"},
    {path::mont64, "mont64", "64-bit Montgomery"},
    {path::gmp, "gmp", "GMP"},
};

const way& way_of(path how) noexcept {
    for (const way& w : ways) {
        if (w.how == how) return w;
    }
    return ways[2];
}

// The calling thread's own CPU time, so time spent waiting for the CPU or asleep is not counted.
double thread_seconds() noexcept {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

bool available(path how) noexcept {
    switch (how) {
    case path::ifma:
        return montgomery::ifma::usable();
    case path::mont64:
        return montgomery::mont64::usable();
    case path::gmp:
        // GMP needs no CPU feature, so at least one way is always available.
        return true;
    }
    return false;
}

path fastest() noexcept {
    // every_path runs from fastest to slowest, so the first one available wins; GMP is always
    // available, so the loop always returns.
    for (path how : every_path) {
        if (available(how)) return how;
    }
    return path::gmp;
}

const char* describe(path how) noexcept { return way_of(how).description; }
const char* label(path how) noexcept { return way_of(how).label; }

bool parse_path(const char* text, path& how) noexcept {
    for (const way& w : ways) {
        // An exact, case-sensitive match with a label; "IFMA" matches none.
        if (std::strcmp(text, w.label) == 0) {
            how = w.how;
            return true;
        }
    }
    return false;
}

bool work::start(const puzzle& p, path how) noexcept {
    if (!available(how) || !read_hex(p.modulus, modulus_) || !read_hex(p.base, base_) ||
        p.check < 3 || p.check >= check_limit) {
        return false;
    }
    // x below N and not a multiple of c (passes relies on that); N odd; c·N's inverse in prepare
    // also fails for an even c, so start rejects that too.
    if (mpz_cmp(base_.get(), modulus_.get()) >= 0 || mpz_fdiv_ui(base_.get(), p.check) == 0 ||
        mpz_even_p(modulus_.get()) || mpz_sizeinbase(modulus_.get(), 2) > 2048) {
        return false;
    }
    how_ = how;
    broken_ = false;
    check_ = p.check;
    total_ = p.squarings;
    // Every counter is reset, so one work can be started again on another puzzle.
    done_ = earlier_at_ = furthest_ = failures_ = faults_ = 0;
    // Squaring modulo M = c·N keeps both residues: the value modulo N gives y, and the value
    // modulo c is what passes checks.
    mpz_mul_ui(working_modulus_.get(), modulus_.get(), check_);
    if (!prepare()) return false;
    // Both checkpoints start at x at step 0, so recover always has a value that passes.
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

// The fast ways' constants: -M⁻¹ modulo a limb and R⁻¹ modulo M.
bool work::prepare() noexcept {
    if (how_ == path::gmp) return true;
    form_ = how_ == path::ifma ? montgomery::ifma::layout : montgomery::mont64::layout;
    mp_bitcnt_t r_bits = mp_bitcnt_t{form_.bits} * form_.limbs;
    mpz_srcptr m = working_modulus_.get();
    number limb, r;
    // limb = 2^bits; r = M⁻¹ mod 2^bits, and 2^bits − r is −M⁻¹ mod 2^bits, the constant the
    // Montgomery reduction takes.
    mpz_setbit(limb.get(), form_.bits);
    if (!mpz_invert(r.get(), m, limb.get())) return false;
    mpz_sub(r.get(), limb.get(), r.get());
    fast_modulus_.inverse = mpz_get_ui(r.get());
    mpz_set_ui(r.get(), 0);
    // R = 2^(bits·limbs), and unmont_ = R⁻¹ mod M, which settle multiplies by.
    mpz_setbit(r.get(), r_bits);
    if (!mpz_invert(unmont_.get(), r.get(), m)) return false;
    std::uint64_t* words = fast_modulus_.m;
    // mpz_export writes only as many words as M needs, so the rest are zeroed first.
    std::fill(words, words + montgomery::most_limbs, 0);
    // 64 − bits nail bits leave each word holding bits bits of M, least significant word first,
    // the layout the fast squarings read.
    mpz_export(words, nullptr, -1, sizeof *words, 0, 64 - form_.bits, m);
    return true;
}

// v·R mod M into the running value.
void work::load(mpz_srcptr v) noexcept {
    mpz_set(value_.get(), v);
    if (how_ == path::gmp) return;
    number t;
    // t = v·R mod M, the Montgomery form; settle undoes it.
    mpz_mul_2exp(t.get(), v, mp_bitcnt_t{form_.bits} * form_.limbs);
    mpz_mod(t.get(), t.get(), working_modulus_.get());
    std::fill(fast_, fast_ + montgomery::most_limbs, 0);
    mpz_export(fast_, nullptr, -1, sizeof *fast_, 0, 64 - form_.bits, t.get());
}

// The running value out of the fast form: v·R⁻¹ mod M.
void work::settle() noexcept {
    if (how_ == path::gmp) return;
    // Reads form_.limbs words back in the layout that load and prepare wrote.
    mpz_import(value_.get(), form_.limbs, -1, sizeof *fast_, 0, 64 - form_.bits, fast_);
    mpz_mul(value_.get(), value_.get(), unmont_.get());
    mpz_mod(value_.get(), value_.get(), working_modulus_.get());
}

void work::flip(mp_bitcnt_t bit) noexcept {
    if (how_ == path::gmp) {
        mpz_combit(value_.get(), bit);
        return;
    }
    // The bit counts across words of form_.bits bits each: bit form_.bits + 3 flips bit 3 of the
    // second word, and the index wraps past the last limb.
    fast_[bit / form_.bits % form_.limbs] ^= std::uint64_t{1} << bit % form_.bits;
}

void work::square(std::uint64_t count) noexcept {
    switch (how_) {
    case path::ifma:
        montgomery::ifma::square(fast_modulus_, fast_, count);
        return;
    case path::mont64:
        montgomery::mont64::square(fast_modulus_, fast_, count);
        return;
    case path::gmp:
        break;
    }
    // 2^count is built once and kept; it is rebuilt only when count changes, as on a last, shorter
    // step.
    if (mpz_sizeinbase(exponent_.get(), 2) != count + 1 || !mpz_tstbit(exponent_.get(), count)) {
        mpz_set_ui(exponent_.get(), 0);
        mpz_setbit(exponent_.get(), count);
    }
    // x^(2^count) mod M is count squarings done at once.
    mpz_powm(value_.get(), value_.get(), exponent_.get(), working_modulus_.get());
}

// Whether v agrees modulo c with x^(2^at): c is prime and x no multiple of
// it, so the exponent counts modulo c-1.
bool work::passes(mpz_srcptr v, std::uint64_t at) const noexcept {
    number e, order, expected;
    mpz_set_ui(order.get(), check_ - 1);
    mpz_set_ui(e.get(), 2);
    // By Fermat, x^(c−1) ≡ 1 mod c, so 2^at counts modulo c−1: with c = 7, x = 3, at = 3, 2^3 mod
    // 6 = 2 and 3^2 mod 7 = 2, as 3^8 mod 7 is.
    mpz_powm_ui(e.get(), e.get(), at, order.get());
    mpz_set_ui(order.get(), check_);
    mpz_powm(expected.get(), base_.get(), e.get(), order.get());
    return mpz_fdiv_ui(v, check_) == mpz_get_ui(expected.get());
}

// Back to the last value that still passes: a fault may have struck the
// saved value too, and redoing from it would fail for ever.
void work::recover() noexcept {
    // Tries good_, then earlier_, and only then goes back to x at step 0.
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
    load(good_.get());
}

work::progress work::advance() noexcept {
    if (broken_) return progress::broken;
    // The last step takes only what is left: T = 40000 runs 16384, 16384, then 7232.
    std::uint64_t count = total_ - done_ < step ? total_ - done_ : step;
    // A finished work does no squaring and reports advanced.
    if (count == 0) return progress::advanced;
    square(count);
    // Each faulted step from fail_steps flips bit 0 after the squarings, before the check sees it.
    if (faults_ > 0) {
        --faults_;
        flip(0);
    }
    settle();
    if (passes(value_.get(), done_ + count)) {
        // The swap makes the old good_ the new earlier_, so the two checkpoints are always the
        // last two values that passed.
        mpz_swap(earlier_.get(), good_.get());
        earlier_at_ = done_;
        done_ += count;
        mpz_set(good_.get(), value_.get());
        // failures_ clears only on ground never reached before, so a redo that merely gets back to
        // furthest_ keeps counting.
        if (done_ > furthest_) {
            furthest_ = done_;
            failures_ = 0;
        }
        return progress::advanced;
    }
    // Counted until the work passes where it never was: a fault that
    // strikes the same step, or sends the work back to x each time, ends.
    if (++failures_ > most_failures) {
        broken_ = true;
        return progress::broken;
    }
    recover();
    return progress::redone;
}

double measure(const puzzle& p, path how, int rounds, double seconds) noexcept {
    puzzle endless = p;
    // With T at UINT64_MAX the work never finishes during the rounds, whatever p's T is.
    endless.squarings = UINT64_MAX;
    work w;
    if (!w.start(endless, how)) return 0;
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        // The work goes on across rounds, so each round measures only its own squarings; a redone
        // step adds none.
        std::uint64_t before = w.done();
        double began = thread_seconds(), spent = 0;
        while (spent < seconds) {
            w.advance();
            spent = thread_seconds() - began;
        }
        // Squarings per CPU second in this round; the best round is kept, so a round slowed by
        // other load does not lower the result.
        double rate = static_cast<double>(w.done() - before) / spent;
        if (rate > best) best = rate;
    }
    return best;
}

}  // namespace tolvane::lock
