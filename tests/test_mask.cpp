// The mask of the stored texts: which letters it takes, and that unmasking
// gives back exactly what masking took.
#include "story/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace mask = tolvane::mask;

// The view takes exactly mask::count characters of mask::letters, so no terminator is counted as a
// letter, and it serves as the reference the tests compare against.
constexpr std::string_view alphabet(mask::letters, mask::count);

TEST(Mask, TakesBase64LettersAndFillAlone) {
    EXPECT_EQ(mask::count, 65u);
    // For every byte value 0 to 255, place must give the letter's index in the alphabet, or -1 for
    // any byte the alphabet lacks.
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        auto where = alphabet.find(static_cast<char>(c));
        int expected = where == std::string_view::npos ? -1 : static_cast<int>(where);
        EXPECT_EQ(mask::place(static_cast<char>(c)), expected);
    }
}

TEST(Mask, UnmaskingGivesBackEveryLetter) {
    // Every letter at every place of the stream's first values, from
    // several starts: all of them come back, and masking moves most.
    std::string plain;
    // Twenty copies of the 65 letters give 1300 characters, so each letter is masked at many
    // different places in the stream.
    for (int round = 0; round < 20; ++round) plain += alphabet;
    for (std::uint64_t start : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull, 0x9E3779B97F4A7C15ull}) {
        SCOPED_TRACE(start);
        std::string masked(plain.size(), '\0'), back(plain.size(), '\0');
        // Hiding and unhiding each move their own stream, so unhiding needs a second stream built
        // from the same start to reproduce the same mask.
        mask::stream a(start), b(start);
        ASSERT_TRUE(mask::hide(plain.data(), plain.size(), masked.data(), a));
        ASSERT_TRUE(mask::unhide(masked.data(), masked.size(), back.data(), b));
        EXPECT_EQ(back, plain);
        std::size_t same = 0;
        for (std::size_t k = 0; k < plain.size(); ++k) {
            // Masking must never produce a character outside the alphabet.
            EXPECT_NE(alphabet.find(masked[k]), std::string_view::npos);
            same += masked[k] == plain[k];
        }
        // At most 129 of the 1300 characters, under a tenth, may keep their plain value.
        EXPECT_LT(same, plain.size() / 10);
    }
}

TEST(Mask, OtherStartsGiveOtherMasks) {
    // A text of one repeated letter makes any difference between the two outputs come from the
    // starts 41 and 42 alone.
    const std::string plain(88, 'A');
    std::string one(88, '\0'), two(88, '\0');
    mask::stream a(41), b(42);
    ASSERT_TRUE(mask::hide(plain.data(), plain.size(), one.data(), a));
    ASSERT_TRUE(mask::hide(plain.data(), plain.size(), two.data(), b));
    EXPECT_NE(one, two);
}

TEST(Mask, RefusesCharactersOutsideTheAlphabet) {
    // Each refused character sits third in a four-letter text, and both directions must fail on
    // it; the list includes NUL and a byte with its high bit set.
    for (char c : {'"', '\\', '\n', '\0', '-', '_', '.', '@', '[', '`', '{', '*', '\x80'}) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
        const char text[] = {'Q', 'U', c, 'J'};
        char out[4];
        mask::stream a(7), b(7);
        EXPECT_FALSE(mask::hide(text, 4, out, a));
        EXPECT_FALSE(mask::unhide(text, 4, out, b));
    }
}

TEST(Mask, WipeClearsTheBuffer) {
    std::string text = "5314934940";
    // All ten digits must become NUL bytes.
    mask::wipe(text.data(), text.size());
    EXPECT_EQ(text, std::string(10, '\0'));
}

}  // namespace
