// The rate of the squarings, as the seal counts a floor in it.
#include "lock/measure.h"

#include "lock/work.h"

#include <cstdint>
#include <ctime>

namespace tolvane::lock {
namespace {

double thread_seconds() noexcept {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

double measure(const puzzle& p, path how, int rounds, double seconds) noexcept {
    puzzle endless = p;
    endless.squarings = UINT64_MAX;
    work w;
    if (!w.start(endless, how)) return 0;
    return measure(w, rounds, seconds, thread_seconds);
}

double measure(work& w, int rounds, double seconds, seconds_clock clock) noexcept {
    const path how = w.how();
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        std::uint64_t before = w.done();
        double began = clock(), spent = 0;
        while (spent < seconds) {
            w.advance();
            spent = clock() - began;
        }
        // A slower way's rate is not this way's.
        if (w.how() != how) break;
        std::uint64_t after = w.done();
        double rate = after > before ? static_cast<double>(after - before) / spent : 0;
        if (rate > best) best = rate;
    }
    return best;
}

}  // namespace tolvane::lock
