// The box on the stored values: ChaCha20-Poly1305 under a key that is
// either stored beside them or derived from the result of a time-lock
// puzzle (lock/work.h), which takes T squarings one after the other for
// anyone who does not know N's factors.
#pragma once

#include "lock/number.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::lock {

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
using key_bytes = std::array<std::uint8_t, key_size>;

// The associated data that ties the box to its puzzle: a header whose lock
// was altered does not open even when the key was stored.
std::string bound_data(const puzzle& p);

// The box's key from the puzzle's result: HKDF-SHA256 over y in as many
// bytes as N takes. False, with `key` untouched, for a y that is no result
// modulo N (negative, or N or more): such a y has no encoding of its own.
bool derive(mpz_srcptr y, mpz_srcptr modulus, key_bytes& key) noexcept;

// `plain` sealed: the ciphertext followed by its tag.
std::string close(const key_bytes& key, const std::uint8_t* nonce, const std::string& bound,
                  const std::string& plain);
// The plain text of a box; false when the box, its key, nonce or bound data
// do not match (an altered header, or the wrong key).
bool open(const key_bytes& key, const std::uint8_t* nonce, const std::string& bound,
          const std::string& box, std::string& plain);

std::string to_base64(const std::string& bytes);
// False for text that is not Base64.
bool from_base64(const char* text, std::size_t len, std::string& bytes);

// A key as the header stores it, Base64 text; false when it is not the text
// of exactly key_size bytes.
bool decode_key(std::string_view text, key_bytes& key);
// The plain text of a box as the header stores it: nonce and box in Base64
// text, bound to the puzzle p. False when either text is damaged, the box
// was altered or the key is not its own.
bool open_stored(const key_bytes& key, std::string_view nonce, std::string_view box,
                 const puzzle& p, std::string& plain);

}  // namespace tolvane::lock
