// The lock on the stored values: the box opens with its key and bound data
// only, and the squarings reach the trapdoor's result, repairing a fault.
#include "story/lock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tolvane::lock::number;

// A small puzzle whose answer is known through its factors:
// N = 1000003 * 999983, c = 1009.
struct small {
    number n, y;
    std::string modulus = "e8d3cf704d";  // hexadecimal of 1000003 * 999983
    std::string base = "2f";
    tolvane::lock::puzzle puzzle(std::uint64_t squarings) const {
        return {modulus.c_str(), base.c_str(), squarings, 1009};
    }
    // x^(2^T mod φ(N)) mod N.
    void answer(std::uint64_t squarings) {
        number phi, e, x;
        mpz_set_str(n.get(), modulus.c_str(), 16);
        mpz_set_str(x.get(), base.c_str(), 16);
        mpz_set_ui(phi.get(), 1000002ul * 999982ul);
        mpz_set_ui(e.get(), 2);
        mpz_powm_ui(e.get(), e.get(), squarings, phi.get());
        mpz_powm(y.get(), x.get(), e.get(), n.get());
    }
};

TEST(Lock, WorkReachesTheTrapdoorsAnswer) {
    for (std::uint64_t squarings : {1ull, 16383ull, 16384ull, 16385ull, 100000ull}) {
        small s;
        s.answer(squarings);
        tolvane::lock::work w;
        ASSERT_TRUE(w.start(s.puzzle(squarings)));
        while (!w.finished()) EXPECT_EQ(w.advance(), tolvane::lock::work::progress::advanced);
        number y;
        w.result(y.get());
        EXPECT_EQ(mpz_cmp(y.get(), s.y.get()), 0) << squarings;
        EXPECT_EQ(w.done(), squarings);
    }
}

TEST(Lock, FlippedBitIsFoundAtTheNextCheckpointAndRepaired) {
    small s;
    const std::uint64_t squarings = 5 * tolvane::lock::work::step;
    s.answer(squarings);
    tolvane::lock::work w;
    ASSERT_TRUE(w.start(s.puzzle(squarings)));
    EXPECT_EQ(w.advance(), tolvane::lock::work::progress::advanced);
    w.flip(3);
    EXPECT_EQ(w.advance(), tolvane::lock::work::progress::redone);  // found, and the step set back
    EXPECT_EQ(w.done(), tolvane::lock::work::step);
    while (!w.finished()) EXPECT_EQ(w.advance(), tolvane::lock::work::progress::advanced);
    number y;
    w.result(y.get());
    EXPECT_EQ(mpz_cmp(y.get(), s.y.get()), 0);
}

TEST(Lock, MalformedPuzzlesAreRefused) {
    small s;
    tolvane::lock::work w;
    tolvane::lock::puzzle p = s.puzzle(10);
    EXPECT_TRUE(w.start(p));
    for (auto [modulus, base, check] : {std::tuple{"", "2f", 1009ull}, {"e8d3cf704d", "zz", 1009ull},
                                        {"e8d3cf704d", "2f", 2ull}, {"e8d3cf704d", "3f1", 1009ull},
                                        {"2e", "2f", 1009ull}}) {
        EXPECT_FALSE(w.start({modulus, base, 10, check})) << modulus << " " << base;
    }
}

TEST(Lock, BoxOpensOnlyWithItsKeyAndBoundData) {
    tolvane::lock::key_bytes key{}, other{};
    other[31] = 1;
    const std::uint8_t nonce[12] = {7};
    std::string box = tolvane::lock::close(key, nonce, "0:0::", "ct\nkey\nseed"), plain;
    EXPECT_TRUE(tolvane::lock::open(key, nonce, "0:0::", box, plain));
    EXPECT_EQ(plain, "ct\nkey\nseed");
    std::string flipped = box;
    flipped[2] ^= 1;
    EXPECT_FALSE(tolvane::lock::open(key, nonce, "0:0::", flipped, plain));
    EXPECT_TRUE(plain.empty());
    EXPECT_FALSE(tolvane::lock::open(other, nonce, "0:0::", box, plain));
    EXPECT_FALSE(tolvane::lock::open(key, nonce, "1:0::", box, plain));
    EXPECT_FALSE(tolvane::lock::open(key, nonce, "0:0::", box.substr(0, 15), plain));
}

TEST(Lock, KeyDependsOnEveryBitOfY) {
    number n, y;
    mpz_set_str(n.get(), "e8d3cf704d", 16);
    mpz_set_ui(y.get(), 12345);
    auto key = tolvane::lock::derive(y.get(), n.get());
    mpz_combit(y.get(), 0);
    EXPECT_NE(key, tolvane::lock::derive(y.get(), n.get()));
}

}  // namespace
