// The test that the wait's draws are the program's own uniform 1..10 draws.
#pragma once

#include <cmath>

namespace tolvane {

// True when `count` draws summing to `sum` are too small to come from
// uniform draws of 1 to 10 (mean 5.5, variance 99/12). Below 100 draws
// nothing is judged; from there on the line lies `deviations` standard
// deviations under the expected sum. At eight, an honest run crosses it with
// a probability far below 1e-12 over a whole wait, while draws that always
// answer 1 fall under it at once.
inline bool draws_too_small(long long sum, long long count, double deviations) noexcept {
    constexpr long long min_count = 100;
    constexpr double mean = 5.5, variance = 99.0 / 12.0;
    if (count < min_count) return false;
    double n = static_cast<double>(count);
    return static_cast<double>(sum) < mean * n - deviations * std::sqrt(variance * n);
}

}  // namespace tolvane
