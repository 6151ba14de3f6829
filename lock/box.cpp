// The box: nettle's ChaCha20-Poly1305, HKDF and Base64. No cryptography of
// our own.
#include "lock/box.h"

#include <nettle/base64.h>
#include <nettle/chacha-poly1305.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tolvane::lock {
namespace {

// Passed to HKDF as its info without the terminating null (sizeof info - 1), so the key depends on
// these exact characters.
constexpr char info[] = "tolvane floor";

const std::uint8_t* bytes_of(const std::string& s) noexcept {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Key, nonce, then the associated data, in that order, before any text: close() and open() both
// start here, so the same bound data is authenticated on both sides.
void begin(chacha_poly1305_ctx& ctx, const key_bytes& key, const std::uint8_t* nonce,
           const std::string& bound) noexcept {
    chacha_poly1305_set_key(&ctx, key.data());
    chacha_poly1305_set_nonce(&ctx, nonce);
    chacha_poly1305_update(&ctx, bound.size(), bytes_of(bound));
}

}  // namespace

// The numbers through printf: std::to_string would bring a table of C++'s
// runtime that the program then exports.
std::string bound_data(const puzzle& p) {
    // Two 64-bit numbers take at most 20 digits each; with two colons and the null that is 43
    // bytes.
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, "%llu:%llu:",
                  static_cast<unsigned long long>(p.squarings),
                  static_cast<unsigned long long>(p.check));
    // For 1000 squarings and check 7 this gives "1000:7:" followed by the modulus, a colon and the
    // base.
    return numbers + std::string(p.modulus) + ":" + p.base;
}

bool derive(mpz_srcptr y, mpz_srcptr modulus, key_bytes& key) noexcept {
    if (mpz_sgn(y) < 0 || mpz_cmp(y, modulus) >= 0) return false;
    // Big-endian, padded at the front to N's length: one y, one encoding.
    std::size_t size = (mpz_sizeinbase(modulus, 2) + 7) / 8, count = 0;
    std::vector<std::uint8_t> secret(size, 0);
    // Writes y so that its last byte is the buffer's last: for a 2048-bit N, size is 256, and a
    // 10-bit y takes 2 bytes at offset 254, leaving 254 leading zeros.
    mpz_export(secret.data() + size - (mpz_sizeinbase(y, 2) + 7) / 8, &count, 1, 1, 1, 0, y);
    hmac_sha256_ctx mac;
    std::uint8_t prk[SHA256_DIGEST_SIZE];
    // Extract with an empty salt; the resulting PRK then keys the same HMAC context for the expand
    // step.
    hmac_sha256_set_key(&mac, 0, nullptr);
    hkdf_extract(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                 reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest),
                 SHA256_DIGEST_SIZE, secret.size(), secret.data(), prk);
    hmac_sha256_set_key(&mac, sizeof prk, prk);
    hkdf_expand(&mac, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest),
                SHA256_DIGEST_SIZE, sizeof info - 1, reinterpret_cast<const std::uint8_t*>(info),
                key.size(), key.data());
    std::memset(prk, 0, sizeof prk);
    return true;
}

std::string close(const key_bytes& key, const std::uint8_t* nonce, const std::string& bound,
                  const std::string& plain) {
    chacha_poly1305_ctx ctx;
    begin(ctx, key, nonce, bound);
    // The tag follows the ciphertext, so a box is always tag_size bytes longer than its plain
    // text.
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
    // Decrypts before the tag is checked, so `plain` briefly holds unauthenticated text.
    chacha_poly1305_decrypt(&ctx, len, reinterpret_cast<std::uint8_t*>(plain.data()),
                            bytes_of(box));
    std::uint8_t tag[tag_size];
    chacha_poly1305_digest(&ctx, tag_size, tag);
    // nettle's memeql_sec compares in time that does not depend on where the bytes differ.
    if (memeql_sec(tag, bytes_of(box) + len, tag_size)) return true;
    plain.assign(len, '\0');  // the unauthenticated text goes no further
    plain.clear();
    return false;
}

std::string to_base64(const std::string& bytes) {
    // Padded Base64, four characters per started group of three bytes: a 32-byte key becomes 44
    // characters.
    std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(text.data(), bytes.size(), bytes_of(bytes));
    return text;
}

bool from_base64(const char* text, std::size_t len, std::string& bytes) {
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    // An upper bound, shrunk to the decoded count below: 44 characters reserve 33 bytes, and
    // padding leaves 32.
    bytes.assign(BASE64_DECODE_LENGTH(len), '\0');
    std::size_t out = bytes.size();
    bool ok = base64_decode_update(&ctx, &out, reinterpret_cast<std::uint8_t*>(bytes.data()),
                                   len, text) &&
              base64_decode_final(&ctx);
    bytes.resize(ok ? out : 0);
    return ok;
}

bool decode_key(std::string_view text, key_bytes& key) {
    std::string raw;
    if (!from_base64(text.data(), text.size(), raw) || raw.size() != key.size()) return false;
    std::copy(raw.begin(), raw.end(), key.begin());
    return true;
}

bool open_stored(const key_bytes& key, std::string_view nonce, std::string_view box,
                 const puzzle& p, std::string& plain) {
    std::string raw_nonce, raw_box;
    // Short-circuits: a nonce that does not decode to exactly nonce_size bytes never reaches
    // open().
    return from_base64(nonce.data(), nonce.size(), raw_nonce) && raw_nonce.size() == nonce_size &&
           from_base64(box.data(), box.size(), raw_box) &&
           open(key, bytes_of(raw_nonce), bound_data(p), raw_box, plain);
}

}  // namespace tolvane::lock
