// The masked form of the stored texts in story/sealed.h: the sealing tool
// masks, the reveal unmasks, and nothing else reads them.
//
// Each character of the stored ciphertext, key and seed digits (in that
// order, one stream across the three) moves along an alphabet of 65 letters
// (Base64's and "=") by the next value of a stream that one per-seal number
// starts. Masked text is text of the same alphabet and length, so the header
// stays as small as before. It keeps the values out of `strings`, a scan of
// the program file and Python's reach until the reveal; it is no cipher, and
// anyone who reads this code can undo it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane::mask {

inline constexpr char letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
inline constexpr unsigned count = sizeof letters - 1;  // 65

// A letter's place in `letters`, or -1 for any other character.
constexpr int place(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return 26 + (c - 'a');
    if (c >= '0' && c <= '9') return 52 + (c - '0');
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    return -1;
}

// The stream: SplitMix64 from the per-seal number, one value per letter.
class stream {
public:
    explicit stream(std::uint64_t start) noexcept : state_(start) {}

    unsigned next() noexcept {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<unsigned>((z ^ (z >> 31)) % count);
    }

private:
    std::uint64_t state_;
};

// Masks `len` letters of `plain` into `out`; false, with `out` unspecified,
// when one of them is not in the alphabet.
inline bool hide(const char* plain, std::size_t len, char* out, stream& s) noexcept {
    for (std::size_t k = 0; k < len; ++k) {
        int p = place(plain[k]);
        if (p < 0) return false;
        out[k] = letters[(static_cast<unsigned>(p) + s.next()) % count];
    }
    return true;
}

// Undoes hide: false when the masked text holds a character outside the
// alphabet (an edited header).
inline bool unhide(const char* masked, std::size_t len, char* out, stream& s) noexcept {
    for (std::size_t k = 0; k < len; ++k) {
        int p = place(masked[k]);
        if (p < 0) return false;
        out[k] = letters[(static_cast<unsigned>(p) + count - s.next()) % count];
    }
    return true;
}

// Overwrites a buffer that held unmasked text; the volatile stores are
// neither dropped nor merged by the optimizer, as a memset before a free
// may be.
inline void wipe(char* data, std::size_t len) noexcept {
    volatile char* p = data;
    for (std::size_t k = 0; k < len; ++k) p[k] = 0;
}

}  // namespace tolvane::mask
