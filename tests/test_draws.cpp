// The draw-sum test: honest uniform draws pass, draws that are too small do not.
#include "cheat/draws.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

constexpr long long cycles = 172800;
constexpr double deviations = 8.0;  // the guard's line

// Draws `count` values from `draw` and answers at which draw the test first
// fails, or 0 when it never does.
long long first_flagged(const std::function<int()>& draw, long long count) {
    long long sum = 0;
    for (long long n = 1; n <= count; ++n) {
        sum += draw();
        if (tolvane::draws_too_small(sum, n, deviations)) return n;
    }
    return 0;
}

TEST(Draws, HonestWaitsAreNeverFlagged) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937_64 engine(seed);
        std::uniform_int_distribution<int> uniform(1, 10);
        EXPECT_EQ(first_flagged([&] { return uniform(engine); }, cycles), 0) << "seed " << seed;
    }
}

TEST(Draws, SmallDrawsAreFlagged) {
    std::mt19937_64 engine(7);
    struct Case {
        const char* name;
        std::function<int()> draw;
        long long flagged_by;  // the draw at which the test must have failed
    };
    const Case cases[] = {
        {"always 1", [] { return 1; }, 100},
        {"always 3", [] { return 3; }, 100},
        {"always 5", [] { return 5; }, 3000},
        {"uniform 1..9", [&] { return std::uniform_int_distribution<int>(1, 9)(engine); }, 6000},
        {"uniform 1..5", [&] { return std::uniform_int_distribution<int>(1, 5)(engine); }, 100},
        {"tens become ones",
         [&] {
             int d = std::uniform_int_distribution<int>(1, 10)(engine);
             return d == 10 ? 1 : d;
         },
         2000},
    };
    for (const Case& c : cases) {
        long long at = first_flagged(c.draw, cycles);
        EXPECT_GE(at, 100) << c.name;
        EXPECT_LE(at, c.flagged_by) << c.name;
    }
}

TEST(Draws, Boundaries) {
    // (sum, count, flagged): nothing is judged below 100 draws; at 100 the
    // line lies at 550 - 8 * sqrt(825), about 320.2.
    struct Case {
        long long sum, count;
        bool flagged;
    };
    const Case cases[] = {
        {0, 0, false},     {99, 99, false},   {320, 100, true},     {321, 100, false},
        {550, 100, false}, {1000, 100, false}, {950400, cycles, false},
        {940849, cycles, false}, {940848, cycles, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tolvane::draws_too_small(c.sum, c.count, deviations), c.flagged)
            << c.sum << " in " << c.count;
    }
}

}  // namespace
