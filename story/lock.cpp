// The lock on the stored values: nettle's ChaCha20-Poly1305, HKDF and
// Base64, GMP's exponentiation. No cryptography of our own.
#include "story/lock.h"

#include <nettle/base64.h>
#include <nettle/chacha-poly1305.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace tolvane::lock {
namespace {

constexpr char info[] = "tolvane floor";

const std::uint8_t* bytes_of(const std::string& s) noexcept {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

void begin(chacha_poly1305_ctx& ctx, const key_bytes& key, const std::uint8_t* nonce,
           const std::string& bound) noexcept {
    chacha_poly1305_set_key(&ctx, key.data());
    chacha_poly1305_set_nonce(&ctx, nonce);
    chacha_poly1305_update(&ctx, bound.size(), bytes_of(bound));
}

}  // namespace

bool read_hex(const char* text, number& into) noexcept {
    if (!*text || mpz_set_str(into.get(), text, 16) != 0) return false;
    return mpz_sgn(into.get()) > 0;
}

// The numbers through printf: std::to_string would bring a table of C++'s
// runtime that the program then exports.
std::string bound_data(const puzzle& p) {
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "%llu:%llu:",
                  static_cast<unsigned long long>(p.squarings),
                  static_cast<unsigned long long>(p.check));
    return numbers + std::string(p.modulus) + ":" + p.base;
}

key_bytes derive(mpz_srcptr y, mpz_srcptr modulus) noexcept {
    std::size_t size = (mpz_sizeinbase(modulus, 2) + 7) / 8, count = 0;
    std::vector<std::uint8_t> secret(size, 0);
    // Big-endian, padded at the front to N's length: one y, one encoding.
    std::vector<std::uint8_t> raw((mpz_sizeinbase(y, 2) + 7) / 8 + 1, 0);
    mpz_export(raw.data(), &count, 1, 1, 1, 0, y);
    if (count <= size) std::memcpy(secret.data() + size - count, raw.data(), count);
    hmac_sha256_ctx mac;
    std::uint8_t prk[SHA256_DIGEST_SIZE];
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
    std::string box(plain.size() + tag_size, '\0');
    auto* out = reinterpret_cast<std::uint8_t*>(box.data());
    chacha_poly1305_encrypt(&ctx, plain.size(), out, bytes_of(plain));
    chacha_poly1305_digest(&ctx, tag_size, out + plain.size());
    return box;
}

bool open(const key_bytes& key, const std::uint8_t* nonce, const std::string& bound,
          const std::string& box, std::string& plain) {
    if (box.size() < tag_size) return false;
    std::size_t len = box.size() - tag_size;
    chacha_poly1305_ctx ctx;
    begin(ctx, key, nonce, bound);
    plain.assign(len, '\0');
    chacha_poly1305_decrypt(&ctx, len, reinterpret_cast<std::uint8_t*>(plain.data()),
                            bytes_of(box));
    std::uint8_t tag[tag_size];
    chacha_poly1305_digest(&ctx, tag_size, tag);
    if (memeql_sec(tag, bytes_of(box) + len, tag_size)) return true;
    plain.assign(len, '\0');  // the unauthenticated text goes no further
    plain.clear();
    return false;
}

std::string to_base64(const std::string& bytes) {
    std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(text.data(), bytes.size(), bytes_of(bytes));
    return text;
}

bool from_base64(const char* text, std::size_t len, std::string& bytes) {
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    bytes.assign(BASE64_DECODE_LENGTH(len), '\0');
    std::size_t out = bytes.size();
    bool ok = base64_decode_update(&ctx, &out, reinterpret_cast<std::uint8_t*>(bytes.data()),
                                   len, text) &&
              base64_decode_final(&ctx);
    bytes.resize(ok ? out : 0);
    return ok;
}

namespace {

struct way {
    path how;
    const char* label;
    const char* description;
};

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

double thread_seconds() noexcept {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

bool available(path how) noexcept { return how == path::gmp; }

path fastest() noexcept {
    for (path how : every_path) {
        if (available(how)) return how;
    }
    return path::gmp;
}

const char* describe(path how) noexcept { return way_of(how).description; }
const char* label(path how) noexcept { return way_of(how).label; }

bool parse_path(const char* text, path& how) noexcept {
    for (const way& w : ways) {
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
    if (mpz_cmp(base_.get(), modulus_.get()) >= 0 || mpz_fdiv_ui(base_.get(), p.check) == 0) {
        return false;
    }
    how_ = how;
    broken_ = false;
    check_ = p.check;
    total_ = p.squarings;
    done_ = 0;
    mpz_mul_ui(working_modulus_.get(), modulus_.get(), check_);
    mpz_set(value_.get(), base_.get());
    mpz_set(good_.get(), base_.get());
    return true;
}

void work::square(std::uint64_t count) noexcept {
    if (mpz_sizeinbase(exponent_.get(), 2) != count + 1 || !mpz_tstbit(exponent_.get(), count)) {
        mpz_set_ui(exponent_.get(), 0);
        mpz_setbit(exponent_.get(), count);
    }
    mpz_powm(value_.get(), value_.get(), exponent_.get(), working_modulus_.get());
}

bool work::passes() const noexcept {
    number e, order, expected;
    mpz_set_ui(order.get(), check_ - 1);
    mpz_set_ui(e.get(), 2);
    mpz_powm_ui(e.get(), e.get(), done_, order.get());
    mpz_set_ui(order.get(), check_);
    mpz_powm(expected.get(), base_.get(), e.get(), order.get());
    return mpz_fdiv_ui(value_.get(), check_) == mpz_get_ui(expected.get());
}

work::progress work::advance() noexcept {
    if (broken_) return progress::broken;
    std::uint64_t count = total_ - done_ < step ? total_ - done_ : step;
    if (count == 0) return progress::advanced;
    square(count);
    done_ += count;
    if (passes()) {
        mpz_set(good_.get(), value_.get());
        return progress::advanced;
    }
    done_ -= count;
    mpz_set(value_.get(), good_.get());
    return progress::redone;
}

double measure(const puzzle& p, path how, int rounds, double seconds) noexcept {
    puzzle endless = p;
    endless.squarings = UINT64_MAX;
    work w;
    if (!w.start(endless, how)) return 0;
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        std::uint64_t before = w.done();
        double began = thread_seconds(), spent = 0;
        while (spent < seconds) {
            w.advance();
            spent = thread_seconds() - began;
        }
        double rate = static_cast<double>(w.done() - before) / spent;
        if (rate > best) best = rate;
    }
    return best;
}

}  // namespace tolvane::lock
