// The stock generator's draws, made natively.
//
// encrypt's draws are rnd.randint(0, n - 1). For the standard library's own
// random.Random, untouched, that is the Mersenne Twister behind rejection
// sampling; running both here gives the same positions, draw for draw, for a
// sliver of the cost of the interpreter calls around each draw.
#pragma once

#include "host/ref.h"

#include <cstddef>
#include <cstdint>

namespace tolvane {

// MT19937 as the interpreter's random.Random runs it.
class twister {
public:
    static constexpr int words = 624;

    // Takes the state in the form that _random.Random.getstate gives: a
    // tuple of the 624 words and the index of the next one. 0, or -1 with an
    // exception pending.
    int load(handle state) noexcept;
    // The state in the same form, for _random.Random.setstate.
    ref save() const noexcept;

    std::uint32_t next() noexcept;
    // getrandbits(k), for 0 <= k <= 64.
    std::uint64_t bits(int k) noexcept;
    // randrange(n), which is randint(0, n - 1), for n >= 1.
    std::uint64_t below(std::uint64_t n) noexcept;

private:
    void twist() noexcept;

    std::uint32_t mt_[words] = {};
    int index_ = words;
};

// encrypt's combining loop on byte buffers, whatever makes its draws.
// `modified` holds n marks; `kl` counts the positions combined so far.
struct native_run {
    std::uint8_t* message;
    std::uint8_t* modified;
    const std::uint8_t* key;
    Py_ssize_t n, key_len;
    Py_ssize_t kl = 0;

    bool done() const noexcept { return kl == n; }
    // Marks position `pos` and combines it with the next key byte, unless an
    // earlier draw did: a position drawn again is skipped.
    void combine_at(std::size_t pos) noexcept {
        if (modified[pos]) return;
        modified[pos] = 1;
        message[pos] ^= key[kl % key_len];
        ++kl;
    }
};

// Runs the whole combining loop with native draws when rnd is provably the
// stock generator made by calling `generator_type`, and leaves rnd's state
// where the draws through rnd.randint would have left it. 1 when done, 0
// when rnd must be drawn from as usual (nothing touched), -1 with an
// exception pending.
int combine_natively(handle rnd, handle generator_type, native_run& run) noexcept;

}  // namespace tolvane
