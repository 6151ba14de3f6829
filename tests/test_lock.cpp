// The lock on the stored values: the box opens with its key and bound data
// only, and the squarings, on every way this machine can run, reach GMP's
// result, repairing faults and giving up on a machine that keeps failing.
#include "lock/box.h"
#include "lock/cpu.h"
#include "lock/measure.h"
#include "lock/trapdoor_file.h"
#include "lock/work.h"
#include "tests/drawn_puzzle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using tolvane::lock::number;
using tolvane::lock::path;
using progress = tolvane::lock::work::progress;
constexpr std::uint64_t step = tolvane::lock::work::step;

std::string hex(mpz_srcptr v) {
    std::vector<char> text(mpz_sizeinbase(v, 16) + 2);
    mpz_get_str(text.data(), 16, v);
    return text.data();
}

// The largest prime below `limit`.
std::uint64_t largest_prime_below(std::uint64_t limit) {
    number c;
    mpz_set_ui(c.get(), limit - 1);
    while (mpz_probab_prime_p(c.get(), 30) == 0) mpz_sub_ui(c.get(), c.get(), 1);
    return mpz_get_ui(c.get());
}

// 2^bits - 1.
void all_ones(mpz_ptr v, mp_bitcnt_t bits) {
    mpz_set_ui(v, 0);
    mpz_setbit(v, bits);
    mpz_sub_ui(v, v, 1);
}

namespace montgomery = tolvane::lock::montgomery;
namespace mont64 = montgomery::mont64;

// A way as the tests run it: a path and, on the 64-bit one, its kernel.
struct way {
    path how;
    mont64::kernel kernel = mont64::kernel::portable;
    std::string name() const {
        std::string text = tolvane::lock::label(how);
        if (how == path::mont64) text += kernel == mont64::kernel::adx ? " (adx)" : " (portable)";
        return text;
    }
};

// Runs the way's kernel for the scope, then the one the CPU chose again.
class running {
public:
    explicit running(const way& w) {
        if (w.how == path::mont64) {
            EXPECT_TRUE(mont64::choose(w.kernel));
        }
    }
    running(const running&) = delete;
    running& operator=(const running&) = delete;
    ~running() { mont64::choose(before_); }

private:
    mont64::kernel before_ = mont64::chosen();
};

// Every path this CPU runs, the 64-bit one in each kernel that it has.
std::vector<way> runnable() {
    std::vector<way> ways;
    for (path how : tolvane::lock::every_path) {
        if (!tolvane::lock::available(how)) continue;
        if (how != path::mont64) {
            ways.push_back({how});
            continue;
        }
        for (auto kernel : {mont64::kernel::adx, mont64::kernel::portable}) {
            if (mont64::has(kernel)) ways.push_back({how, kernel});
        }
    }
    return ways;
}

// A puzzle as the seal draws one: N of two random 1024-bit primes, a
// 30-bit prime c with its top two bits set, and GMP's answer.
struct drawn {
    number n, x, c;
    std::string modulus, base;

    explicit drawn(unsigned long seed) {
        tolvane::testing::draw_puzzle(seed, n, x, c);
        set_base(x.get());
    }
    void set_base(mpz_srcptr v) {
        mpz_set(x.get(), v);
        modulus = hex(n.get());
        base = hex(x.get());
    }
    tolvane::lock::puzzle puzzle(std::uint64_t squarings) const {
        return {modulus.c_str(), base.c_str(), squarings, mpz_get_ui(c.get())};
    }
    // x^(2^T) mod N by GMP alone.
    void answer(std::uint64_t squarings, mpz_ptr y) const {
        number e;
        mpz_setbit(e.get(), squarings);
        mpz_powm(y, x.get(), e.get(), n.get());
    }
};

// Runs the work to its end, expecting no fault, and compares with GMP.
void agrees(const drawn& d, const way& way, std::uint64_t squarings) {
    SCOPED_TRACE(way.name() + " T=" + std::to_string(squarings));
    const running kernel(way);
    const path how = way.how;
    tolvane::lock::work w;
    ASSERT_TRUE(w.start(d.puzzle(squarings), how));
    EXPECT_EQ(w.how(), how);
    while (!w.finished()) ASSERT_EQ(w.advance(), progress::advanced);
    EXPECT_EQ(w.how(), how);
    number y, expected;
    w.result(y.get());
    d.answer(squarings, expected.get());
    EXPECT_EQ(mpz_cmp(y.get(), expected.get()), 0);
    EXPECT_EQ(w.done(), squarings);
}

TEST(Lock, EveryWayAgreesWithGmpOverALongChain) {
    for (const way& way : runnable()) {
        for (unsigned long seed : {1ul, 2ul}) agrees(drawn(seed), way, 100000 + seed);
    }
}

TEST(Lock, EveryWayAgreesAtTheEdges) {
    drawn d(3);
    number v;
    for (const way& way : runnable()) {
        for (unsigned long base : {2ul, 0ul}) {  // 0 stands for N-1
            if (base != 0) {
                mpz_set_ui(v.get(), base);
            } else {
                mpz_sub_ui(v.get(), d.n.get(), 1);
            }
            d.set_base(v.get());
            for (std::uint64_t squarings : {std::uint64_t{1}, step - 1, step, 2 * step + 7}) {
                agrees(d, way, squarings);
            }
        }
        // The largest M = c·N that a way holds: the largest N, 2^2048 - 1,
        // and the largest c, the largest prime below check_limit; x the
        // N - 2, squared into values near M.
        drawn big(4);
        all_ones(big.n.get(), 2048);
        mpz_set_ui(big.c.get(), largest_prime_below(tolvane::lock::check_limit));
        mpz_sub_ui(v.get(), big.n.get(), 2);
        big.set_base(v.get());
        agrees(big, way, step + 3);
    }
}

// A way's kernel on its own: M and v in the way's limbs, squared `count`
// times, the result out of them.
void kernel_squares(const way& way, mpz_srcptr m, mpz_ptr v, std::uint64_t count) {
    const montgomery::form f =
        way.how == path::ifma ? montgomery::ifma::layout : montgomery::mont64::layout;
    number limb, inverse;
    mpz_setbit(limb.get(), f.bits);
    ASSERT_TRUE(mpz_invert(inverse.get(), m, limb.get()));
    mpz_sub(inverse.get(), limb.get(), inverse.get());
    montgomery::modulus fast{};
    fast.inverse = mpz_get_ui(inverse.get());
    alignas(64) std::uint64_t words[montgomery::most_limbs]{};
    mpz_export(fast.m, nullptr, -1, sizeof *fast.m, 0, 64 - f.bits, m);
    mpz_export(words, nullptr, -1, sizeof *words, 0, 64 - f.bits, v);
    const running kernel(way);
    if (way.how == path::ifma) {
        montgomery::ifma::square(fast, words, count);
    } else {
        mont64::square(fast, words, count);
    }
    mpz_import(v, f.limbs, -1, sizeof *words, 0, 64 - f.bits, words);
}

// Moduli whose carries and quotient digits run to their extremes, each
// squaring values at the edges of the kernels' range (below 2M), against
// GMP: v^2·R⁻¹ mod M, and the result below 2M again.
TEST(Lock, EveryKernelSquaresStructuredValuesOfStructuredModuli) {
    drawn d(9);
    const mp_bitcnt_t low = 64;
    number n;
    std::vector<std::pair<const char*, std::string>> moduli;
    auto add = [&](const char* name) { moduli.emplace_back(name, hex(n.get())); };
    all_ones(n.get(), 2048);
    add("2^2048-1");
    mpz_set_ui(n.get(), 1);
    mpz_mul_2exp(n.get(), n.get(), 2047);
    mpz_add_ui(n.get(), n.get(), 1);
    add("2^2047+1");
    all_ones(n.get(), 64);
    mpz_mul_2exp(n.get(), n.get(), 2048 - 64);
    mpz_ior(n.get(), n.get(), d.x.get());
    mpz_fdiv_r_2exp(n.get(), n.get(), 2048);
    mpz_setbit(n.get(), 0);
    add("top limb all ones");
    mpz_set_ui(n.get(), 1);
    for (mp_bitcnt_t bit : {2047, 1500, 1031, 700, 64, 63}) mpz_setbit(n.get(), bit);
    add("sparse limbs");
    mpz_fdiv_q_2exp(n.get(), d.n.get(), low);
    mpz_mul_2exp(n.get(), n.get(), low);
    mpz_add_ui(n.get(), n.get(), 1);
    add("N = 1 mod 2^64");
    mpz_sub_ui(n.get(), n.get(), 2);
    add("N = -1 mod 2^64");
    const std::uint64_t largest_c = largest_prime_below(tolvane::lock::check_limit);
    for (const way& way : runnable()) {
        if (way.how == path::gmp) continue;
        const montgomery::form f =
            way.how == path::ifma ? montgomery::ifma::layout : montgomery::mont64::layout;
        number r, r_inverse;
        mpz_setbit(r.get(), mp_bitcnt_t{f.bits} * f.limbs);
        for (const auto& [name, text] : moduli) {
            for (std::uint64_t c : {std::uint64_t{1}, largest_c}) {
                number m;
                mpz_set_str(m.get(), text.c_str(), 16);
                mpz_mul_ui(m.get(), m.get(), c);
                ASSERT_TRUE(mpz_invert(r_inverse.get(), r.get(), m.get()));
                number values[6];
                mpz_set_ui(values[1].get(), 1);
                mpz_sub_ui(values[2].get(), m.get(), 1);
                mpz_set(values[3].get(), m.get());
                mpz_mul_2exp(values[4].get(), m.get(), 1);
                mpz_sub_ui(values[4].get(), values[4].get(), 1);
                all_ones(values[5].get(), mpz_sizeinbase(m.get(), 2));
                const char* value_names[] = {"0", "1", "M-1", "M", "2M-1", "all ones"};
                for (int i = 0; i < 6; ++i) {
                    for (std::uint64_t count : {1u, 3u}) {
                        SCOPED_TRACE(way.name() + ": " + name + " times " + std::to_string(c) +
                                     ", " + value_names[i] + ", " + std::to_string(count));
                        number v, expected, twice_m;
                        mpz_set(v.get(), values[i].get());
                        mpz_set(expected.get(), v.get());
                        for (std::uint64_t k = 0; k < count; ++k) {
                            mpz_mul(expected.get(), expected.get(), expected.get());
                            mpz_mul(expected.get(), expected.get(), r_inverse.get());
                            mpz_mod(expected.get(), expected.get(), m.get());
                        }
                        kernel_squares(way, m.get(), v.get(), count);
                        mpz_mul_2exp(twice_m.get(), m.get(), 1);
                        EXPECT_LT(mpz_cmp(v.get(), twice_m.get()), 0);
                        mpz_mod(v.get(), v.get(), m.get());
                        EXPECT_EQ(mpz_cmp(v.get(), expected.get()), 0);
                    }
                }
            }
        }
    }
}

// A puzzle whose answer is known through its factors:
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
    for (const way& way : runnable()) {
        const running kernel(way);
        const path how = way.how;
        for (std::uint64_t squarings : {1ull, 16383ull, 16384ull, 16385ull, 100000ull}) {
            small s;
            s.answer(squarings);
            tolvane::lock::work w;
            ASSERT_TRUE(w.start(s.puzzle(squarings), how));
            while (!w.finished()) ASSERT_EQ(w.advance(), progress::advanced);
            number y;
            w.result(y.get());
            EXPECT_EQ(mpz_cmp(y.get(), s.y.get()), 0) << squarings << " " << way.name();
            EXPECT_EQ(w.done(), squarings);
        }
    }
}

// The ways that a work started on `how` tries in turn: it, then each
// slower one that this CPU runs, GMP last.
std::vector<path> chain_from(path how) {
    std::vector<path> chain;
    for (path p : tolvane::lock::every_path) {
        if (tolvane::lock::available(p) && (p == how || !chain.empty())) chain.push_back(p);
    }
    return chain;
}

// The way a work goes on with after one failed step on `how`.
path after_one_fault(path how) {
    const auto chain = chain_from(how);
    return chain.size() > 1 ? chain[1] : how;
}

// Faults struck after `at` steps: in the running value, or in it and in the
// last value that passed (which then must not be redone from). The work
// is set back to the step before, or to x, redone on the next slower way,
// which it goes on with, and still reaches GMP's answer.
TEST(Lock, FaultsAreFoundAndRepairedOnEveryWay) {
    drawn d(5);
    const std::uint64_t squarings = 4 * step + 11;
    number expected;
    d.answer(squarings, expected.get());
    struct fault {
        const char* name;
        std::uint64_t at;
        int checkpoints;
        std::uint64_t back_to;
    };
    const fault faults[] = {
        {"value", 2, 0, 2 * step},
        {"value and checkpoint", 2, 1, step},
        {"value and both checkpoints", 2, 2, 0},
        {"value and the first checkpoint", 1, 1, 0},
        {"value at the start", 0, 0, 0},
    };
    for (const way& way : runnable()) {
        const running kernel(way);
        const path how = way.how;
        for (const fault& f : faults) {
            SCOPED_TRACE(way.name() + ": " + f.name);
            tolvane::lock::work w;
            ASSERT_TRUE(w.start(d.puzzle(squarings), how));
            for (std::uint64_t i = 0; i < f.at; ++i) ASSERT_EQ(w.advance(), progress::advanced);
            w.flip(77);
            if (f.checkpoints > 0) w.flip_checkpoint(1000, f.checkpoints > 1);
            EXPECT_EQ(w.advance(), progress::redone);
            EXPECT_EQ(w.done(), f.back_to);
            EXPECT_EQ(w.how(), how);
            while (!w.finished()) ASSERT_EQ(w.advance(), progress::advanced);
            EXPECT_EQ(w.how(), after_one_fault(how));
            number y;
            w.result(y.get());
            EXPECT_EQ(mpz_cmp(y.get(), expected.get()), 0);
        }
    }
}

// A fault of a way's own, on every step of it (a carry its kernel drops, a
// unit of the CPU that fails), struck at the start or after two steps, on
// one way or on each but GMP: the step is redone on each slower way in
// turn, and the first that passes takes the work to GMP's answer.
TEST(Lock, AWaysOwnFaultIsRepairedOnTheNextSlowerWay) {
    drawn d(10);
    const std::uint64_t squarings = 3 * step + 5;
    number expected;
    d.answer(squarings, expected.get());
    for (const way& way : runnable()) {
        const auto chain = chain_from(way.how);
        for (std::size_t faulty = 1; faulty < chain.size(); ++faulty) {
            for (std::uint64_t at : {0u, 2u}) {
                SCOPED_TRACE(way.name() + ": " + std::to_string(faulty) +
                             " faulty, struck after " + std::to_string(at) + " steps");
                const running kernel(way);
                tolvane::lock::work w;
                ASSERT_TRUE(w.start(d.puzzle(squarings), way.how));
                for (std::uint64_t i = 0; i < at; ++i) ASSERT_EQ(w.advance(), progress::advanced);
                for (std::size_t i = 0; i < faulty; ++i) w.fail_on(chain[i]);
                for (std::size_t i = 0; i < faulty; ++i) {
                    EXPECT_EQ(w.advance(), progress::redone);
                    EXPECT_EQ(w.done(), at * step);
                    EXPECT_EQ(w.how(), way.how);
                }
                while (!w.finished()) ASSERT_EQ(w.advance(), progress::advanced);
                EXPECT_EQ(w.how(), chain[faulty]);
                number y;
                w.result(y.get());
                EXPECT_EQ(mpz_cmp(y.get(), expected.get()), 0);
            }
        }
        // A fault of another way than the work's leaves it alone.
        if (way.how != path::gmp) {
            const running kernel(way);
            tolvane::lock::work w;
            ASSERT_TRUE(w.start(d.puzzle(squarings), path::gmp));
            w.fail_on(way.how);
            while (!w.finished()) ASSERT_EQ(w.advance(), progress::advanced);
        }
    }
}

TEST(Lock, FaultsThatRepeatOnEveryWayEndBroken) {
    drawn d(6);
    const std::uint64_t squarings = 6 * step;
    const std::uint64_t most = tolvane::lock::work::most_failures;
    number expected;
    d.answer(squarings, expected.get());
    for (const way& way : runnable()) {
        SCOPED_TRACE(way.name());
        const running kernel(way);
        const path how = way.how;
        // A round of failed steps tries every way from the work's own to
        // GMP; a few such rounds in a row are repaired, on the work's way.
        const std::uint64_t round = chain_from(how).size();
        tolvane::lock::work w;
        ASSERT_TRUE(w.start(d.puzzle(squarings), how));
        ASSERT_EQ(w.advance(), progress::advanced);
        w.fail_steps(most * round);
        for (std::uint64_t i = 0; i < most * round; ++i) ASSERT_EQ(w.advance(), progress::redone);
        while (!w.finished()) ASSERT_EQ(w.advance(), progress::advanced);
        EXPECT_EQ(w.how(), how);
        number y;
        w.result(y.get());
        EXPECT_EQ(mpz_cmp(y.get(), expected.get()), 0);
        // One more round, and the work gives up, for good: by faults that
        // strike every step, or every step of each way.
        for (bool each_way : {false, true}) {
            SCOPED_TRACE(each_way ? "every way faulty" : "every step faulty");
            ASSERT_TRUE(w.start(d.puzzle(squarings), how));
            ASSERT_EQ(w.advance(), progress::advanced);
            if (each_way) {
                for (path p : chain_from(how)) w.fail_on(p);
            } else {
                w.fail_steps((most + 1) * round);
            }
            for (std::uint64_t i = 0; i + 1 < (most + 1) * round; ++i) {
                ASSERT_EQ(w.advance(), progress::redone);
            }
            EXPECT_EQ(w.advance(), progress::broken);
            EXPECT_TRUE(w.broken());
            EXPECT_EQ(w.advance(), progress::broken);
            EXPECT_EQ(w.done(), step);
            EXPECT_FALSE(w.finished());
        }
        // A fault in the running value and in the last value that passed,
        // struck at the same step each time: every failure sends the work
        // back a step, which it then passes again, on the next slower way,
        // getting no further; on GMP the failures count.
        ASSERT_TRUE(w.start(d.puzzle(squarings), how));
        ASSERT_EQ(w.advance(), progress::advanced);
        ASSERT_EQ(w.advance(), progress::advanced);
        std::uint64_t failures = 0;
        progress last = progress::advanced;
        while (last != progress::broken && failures < 100) {
            w.flip(5);
            w.flip_checkpoint(9);
            last = w.advance();
            ++failures;
            if (last == progress::redone) {
                EXPECT_EQ(w.advance(), progress::advanced);
            }
        }
        EXPECT_EQ(last, progress::broken);
        EXPECT_EQ(failures, round - 1 + most + 1);
        EXPECT_EQ(w.how(), path::gmp);
    }
}

TEST(Lock, DispatchRunsEveryAvailableWayAndRefusesTheOthers) {
    drawn d(7);
    EXPECT_TRUE(tolvane::lock::available(path::gmp));
    EXPECT_TRUE(tolvane::lock::available(tolvane::lock::fastest()));
    for (path how : tolvane::lock::every_path) {
        SCOPED_TRACE(label(how));
        tolvane::lock::work w;
        EXPECT_EQ(w.start(d.puzzle(10), how), tolvane::lock::available(how));
        path parsed = path::gmp;
        EXPECT_TRUE(tolvane::lock::parse_path(tolvane::lock::label(how), parsed));
        EXPECT_EQ(parsed, how);
        // The fastest way is the first available in the order of speed.
        if (tolvane::lock::available(how)) {
            EXPECT_EQ(tolvane::lock::fastest(), how);
            break;
        }
    }
    path parsed;
    EXPECT_FALSE(tolvane::lock::parse_path("IFMA", parsed));
    EXPECT_FALSE(tolvane::lock::parse_path("", parsed));
}

TEST(Lock, EachWayFallsBackOnTheNextSlowerOneThatThisCpuRuns) {
    path next = path::gmp;
    ASSERT_TRUE(tolvane::lock::slower(path::ifma, next));
    EXPECT_EQ(next, path::mont64);  // every x86_64 runs the 64-bit way
    ASSERT_TRUE(tolvane::lock::slower(path::mont64, next));
    EXPECT_EQ(next, path::gmp);
    EXPECT_FALSE(tolvane::lock::slower(path::gmp, next));
}

// The choice of the ways as a function of the words that CPUID and XGETBV
// give: IFMA needs the instructions (AVX-512F and IFMA) and the system's
// saving of every register they use, which XCR0 states only where OSXSAVE
// says that the system set it. The bits as the manuals number them.
TEST(Lock, WaysAreChosenFromTheCpusWords) {
    constexpr std::uint32_t osxsave = 1u << 27, f = 1u << 16, ifma = 1u << 21;
    constexpr std::uint32_t bmi2 = 1u << 8, adx = 1u << 19;
    constexpr std::uint64_t saved = 0b1110'0111;  // x87, SSE, AVX, opmask, ZMM halves
    struct {
        const char* name;
        tolvane::lock::cpu::words words;
        bool ifma_way, mulx_adx;
    } cases[] = {
        {"IFMA with its state saved", {osxsave, f | ifma | bmi2 | adx, saved}, true, true},
        {"IFMA, XCR0 with nothing more than it needs", {osxsave, f | ifma, 0xe6}, true, false},
        {"AVX-512F without IFMA", {osxsave, f | bmi2 | adx, saved}, false, true},
        {"IFMA without AVX-512F", {osxsave, ifma, saved}, false, false},
        {"IFMA without XCR0's bits 5 to 7", {osxsave, f | ifma, 0b0000'0111}, false, false},
        {"IFMA without XCR0's bit 5", {osxsave, f | ifma, saved & ~0x20u}, false, false},
        {"IFMA without XCR0's bit 6", {osxsave, f | ifma, saved & ~0x40u}, false, false},
        {"IFMA without XCR0's bit 7", {osxsave, f | ifma, saved & ~0x80u}, false, false},
        {"IFMA without AVX's state", {osxsave, f | ifma, saved & ~0x04u}, false, false},
        {"IFMA without SSE's state", {osxsave, f | ifma, saved & ~0x02u}, false, false},
        {"IFMA, no OSXSAVE", {0, f | ifma | bmi2 | adx, saved}, false, true},
        {"no leaf 7", {osxsave, 0, saved}, false, false},
        {"BMI2 without ADX", {osxsave, bmi2, saved}, false, false},
        {"ADX without BMI2", {osxsave, adx, saved}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tolvane::lock::cpu::ifma(c.words), c.ifma_way) << c.name;
        EXPECT_EQ(tolvane::lock::cpu::mulx_adx(c.words), c.mulx_adx) << c.name;
    }
}

// Whether Linux lists the flag for this CPU: a second opinion on CPUID.
bool cpu_flag(const std::string& flag) {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string word; words >> word;) {
            if (word == flag) return true;
        }
        return false;
    }
    return false;
}

// The 64-bit way runs mulx/adcx/adox where the CPU has BMI2 and ADX, the
// portable kernel everywhere; the tests can force either that the CPU has.
// Linux lists AVX-512's flags only where the system saves its registers.
TEST(Lock, IfmaWayRunsWhereLinuxListsItsInstructions) {
    EXPECT_EQ(tolvane::lock::available(path::ifma),
              cpu_flag("avx512f") && cpu_flag("avx512ifma"));
}

TEST(Lock, SixtyFourBitWayTakesItsFastestKernelAndCanBeForced) {
    const bool adx = cpu_flag("bmi2") && cpu_flag("adx");
    EXPECT_EQ(mont64::has(mont64::kernel::adx), adx);
    EXPECT_TRUE(mont64::has(mont64::kernel::portable));
    const auto fastest = adx ? mont64::kernel::adx : mont64::kernel::portable;
    EXPECT_EQ(mont64::chosen(), fastest);
    {
        const running forced({path::mont64, mont64::kernel::portable});
        EXPECT_EQ(mont64::chosen(), mont64::kernel::portable);
    }
    EXPECT_EQ(mont64::chosen(), fastest);
    if (!adx) {
        EXPECT_FALSE(mont64::choose(mont64::kernel::adx));
        EXPECT_EQ(mont64::chosen(), mont64::kernel::portable);
    }
}

TEST(Lock, MalformedPuzzlesAreRefused) {
    drawn d(8);
    number wide, even;
    mpz_setbit(wide.get(), 2048);
    mpz_add_ui(wide.get(), wide.get(), 1);
    mpz_add_ui(even.get(), d.n.get(), 1);
    const std::string too_wide = hex(wide.get()), even_n = hex(even.get());
    const unsigned long long limit = tolvane::lock::check_limit;
    const unsigned long long largest = largest_prime_below(limit);
    for (const way& way : runnable()) {
        SCOPED_TRACE(way.name());
        const running kernel(way);
        const path how = way.how;
        tolvane::lock::work w;
        EXPECT_TRUE(w.start({d.modulus.c_str(), "2f", 10, largest}, how));
        EXPECT_TRUE(w.start({d.modulus.c_str(), "2f", 10, 3}, how));
        // c composite: 2^30 - 1, a product of two primes near c's size, a
        // square, and a Carmichael number, which fools Fermat's test.
        for (auto [modulus, base, check] :
             {std::tuple{"", "2f", 1009ull}, {"e8d3cf704d", "zz", 1009ull},
              {"e8d3cf704d", "2f", 2ull}, {"e8d3cf704d", "3f1", 1009ull},
              {"2e", "2f", 1009ull}, {d.modulus.c_str(), "2f", limit},
              {d.modulus.c_str(), "2f", limit + 1}, {even_n.c_str(), "2f", 1009ull},
              {too_wide.c_str(), "2f", 1009ull}, {d.modulus.c_str(), "2f", limit - 1},
              {d.modulus.c_str(), "2f", 32749ull * 32771ull}, {d.modulus.c_str(), "2f", 1009ull * 1009ull},
              {d.modulus.c_str(), "2f", 561ull}}) {
            EXPECT_FALSE(w.start({modulus, base, 10, check}, how)) << modulus << " " << check;
        }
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

// The stored texts as a header holds them, from one box.
struct stored_texts {
    std::string nonce, box;
};

stored_texts seal_texts(const tolvane::lock::key_bytes& key, const tolvane::lock::puzzle& p,
                        const std::string& plain) {
    const std::string nonce(12, '\x5a');
    std::string box = tolvane::lock::close(key, reinterpret_cast<const std::uint8_t*>(nonce.data()),
                                           tolvane::lock::bound_data(p), plain);
    return {tolvane::lock::to_base64(nonce), tolvane::lock::to_base64(box)};
}

std::string not_base64(std::string text) {
    text[0] = '*';
    return text;
}

TEST(Lock, StoredBoxOpensOnlyFromWholeTexts) {
    tolvane::lock::key_bytes key{};
    key[0] = 9;
    const tolvane::lock::puzzle p{"", "", 0, 0}, other{"", "", 1, 0};
    stored_texts t = seal_texts(key, p, "ct\nkey\nseed");
    std::string plain;
    ASSERT_TRUE(tolvane::lock::open_stored(key, t.nonce, t.box, p, plain));
    EXPECT_EQ(plain, "ct\nkey\nseed");
    const std::string short_nonce = tolvane::lock::to_base64(std::string(11, '\x5a'));
    const std::string long_nonce = tolvane::lock::to_base64(std::string(13, '\x5a'));
    struct {
        const char* why;
        std::string nonce, box;
        tolvane::lock::puzzle puzzle;
    } refused[] = {
        {"a nonce of 11 bytes", short_nonce, t.box, p},
        {"a nonce of 13 bytes", long_nonce, t.box, p},
        {"a nonce that is not Base64", not_base64(t.nonce), t.box, p},
        {"a box that is not Base64", t.nonce, not_base64(t.box), p},
        {"a box cut short", t.nonce, t.box.substr(0, t.box.size() - 4), p},
        {"another puzzle", t.nonce, t.box, other},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(tolvane::lock::open_stored(key, c.nonce, c.box, c.puzzle, plain)) << c.why;
    }
}

TEST(Lock, StoredKeyIsExactlyItsSize) {
    const std::string bytes(32, '\x11');
    tolvane::lock::key_bytes key{};
    ASSERT_TRUE(tolvane::lock::decode_key(tolvane::lock::to_base64(bytes), key));
    EXPECT_EQ(std::string(key.begin(), key.end()), bytes);
    for (const std::string& text :
         {tolvane::lock::to_base64(std::string(31, '\x11')),
          tolvane::lock::to_base64(std::string(33, '\x11')), std::string("not Base64!"),
          std::string()}) {
        EXPECT_FALSE(tolvane::lock::decode_key(text, key)) << text;
    }
}

// A trapdoor file with `text` in it, removed when it goes.
class trapdoor_fixture {
public:
    explicit trapdoor_fixture(const std::string& text) {
        int fd = ::mkstemp(path_);
        std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w");
        ok_ = f && std::fputs(text.c_str(), f) >= 0;
        if (f) ok_ = std::fclose(f) == 0 && ok_;
    }
    ~trapdoor_fixture() { ::unlink(path_); }
    const char* path() const { return path_; }
    bool ok() const { return ok_; }

private:
    char path_[32] = "/tmp/trapdoor.XXXXXX";
    bool ok_ = false;
};

// y, p and q of a trapdoor for N = 2^2048 - 1 = (2^1024 - 1)(2^1024 + 1), whose
// y's line is longer than the reader's chunk.
struct long_trapdoor {
    number n, y, p, q;
    std::string modulus;
    long_trapdoor() {
        all_ones(n.get(), 2048);
        all_ones(p.get(), 1024);
        mpz_add_ui(q.get(), p.get(), 2);
        mpz_sub_ui(y.get(), n.get(), 2);
        modulus = hex(n.get());
    }
    std::string text(mpz_srcptr y_line) const {
        return hex(y_line) + "\n" + hex(p.get()) + "\n" + hex(q.get()) + "\n";
    }
};

TEST(Lock, TrapdoorGivesTheKeyOfItsFirstLineForItsOwnN) {
    using found = tolvane::trapdoor::found;
    const long_trapdoor t;
    tolvane::lock::key_bytes expected{};
    ASSERT_TRUE(tolvane::lock::derive(t.y.get(), t.n.get(), expected));
    const std::string whole = t.text(t.y.get()), y_line = hex(t.y.get());
    const std::string p_line = hex(t.p.get()), q_line = hex(t.q.get());
    number other, n_plus_1;
    mpz_add_ui(other.get(), t.q.get(), 2);
    mpz_add_ui(n_plus_1.get(), t.n.get(), 1);
    // (case, the file's text, what it is found to be)
    const std::tuple<const char*, std::string, found> cases[] = {
        {"as the seal writes it", whole, found::key},
        {"no last line end", whole.substr(0, whole.size() - 1), found::key},
        {"the factors the other way round", y_line + "\n" + q_line + "\n" + p_line, found::key},
        {"a line more", whole + "notes\n", found::key},
        {"y and no factors", y_line + "\n", found::unreadable},
        {"y and one factor", y_line + "\n" + p_line + "\n", found::unreadable},
        {"empty", "", found::unreadable},
        {"an empty first line", "\n" + whole, found::unreadable},
        {"a first line that is not a number", "xyz\n" + whole, found::unreadable},
        {"y not hexadecimal", y_line.substr(1) + "g\n" + p_line + "\n" + q_line,
         found::unreadable},
        {"a factor not hexadecimal", y_line + "\n" + p_line + "\nq\n", found::unreadable},
        {"y = N", t.text(t.n.get()), found::unreadable},
        {"y = N + 1", t.text(n_plus_1.get()), found::unreadable},
        {"another N's factors", y_line + "\n" + p_line + "\n" + hex(other.get()),
         found::another_lock},
        {"N's factor and N", y_line + "\n" + p_line + "\n" + t.modulus, found::another_lock},
    };
    for (const auto& [name, text, outcome] : cases) {
        SCOPED_TRACE(name);
        trapdoor_fixture file(text);
        ASSERT_TRUE(file.ok());
        tolvane::lock::key_bytes key{};
        EXPECT_EQ(tolvane::trapdoor::key(file.path(), t.modulus.c_str(), key), outcome);
        EXPECT_EQ(key == expected, outcome == found::key);
    }
    tolvane::lock::key_bytes key{};
    EXPECT_EQ(tolvane::trapdoor::key("/nonexistent/trapdoor", t.modulus.c_str(), key),
              found::unreadable);
    trapdoor_fixture file(whole);
    EXPECT_EQ(tolvane::trapdoor::key(file.path(), "", key), found::unreadable);
}

TEST(Lock, KeyIsDerivedOnlyFromAResultModuloN) {
    number n, y;
    mpz_set_str(n.get(), "e8d3cf704d", 16);
    tolvane::lock::key_bytes zero{}, key{};
    ASSERT_TRUE(tolvane::lock::derive(y.get(), n.get(), zero));
    mpz_sub_ui(y.get(), n.get(), 1);
    EXPECT_TRUE(tolvane::lock::derive(y.get(), n.get(), key));
    EXPECT_NE(key, zero);
    // Refused, the key untouched: N, N+1, the first y of a byte more (the
    // old encoding's all-zero secret, the key of 0), and -1.
    tolvane::lock::key_bytes untouched;
    untouched.fill(0xa5);
    number refused[4];
    mpz_set(refused[0].get(), n.get());
    mpz_add_ui(refused[1].get(), n.get(), 1);
    mpz_setbit(refused[2].get(), 8 * 5);
    mpz_set_si(refused[3].get(), -1);
    for (const number& r : refused) {
        key = untouched;
        EXPECT_FALSE(tolvane::lock::derive(r.get(), n.get(), key)) << hex(r.get());
        EXPECT_EQ(key, untouched);
    }
}

TEST(Lock, KeyDependsOnEveryBitOfY) {
    number n, y;
    mpz_set_str(n.get(), "e8d3cf704d", 16);
    mpz_set_ui(y.get(), 12345);
    tolvane::lock::key_bytes key{}, flipped{};
    ASSERT_TRUE(tolvane::lock::derive(y.get(), n.get(), key));
    mpz_combit(y.get(), 0);
    ASSERT_TRUE(tolvane::lock::derive(y.get(), n.get(), flipped));
    EXPECT_NE(key, flipped);
}

// measure()'s clock in the tests: each reading the next of `readings`,
// a fault struck into `struck` as the reading `strike_at` is taken.
namespace test_clock {
std::vector<double> readings;
std::size_t taken = 0;
tolvane::lock::work* struck = nullptr;
std::size_t strike_at = SIZE_MAX;
void (*strike)(tolvane::lock::work&) = nullptr;

double read() noexcept {
    if (taken == strike_at) strike(*struck);
    double now = readings[std::min(taken, readings.size() - 1)];
    ++taken;
    return now;
}

// Rounds of a second each, the k-th taking steps[k] steps, and a fault
// struck as round `struck_round` (from 0) begins.
void set(std::initializer_list<int> steps, tolvane::lock::work& w, int struck_round = -1,
         void (*fault)(tolvane::lock::work&) = nullptr) {
    readings.clear();
    taken = 0;
    struck = &w;
    strike = fault;
    strike_at = SIZE_MAX;
    double t = 0;
    int round = 0;
    for (int k : steps) {
        if (round++ == struck_round) strike_at = readings.size();
        readings.push_back(t);
        for (int i = 1; i <= k; ++i) readings.push_back(t + static_cast<double>(i) / k);
        t += 1;
    }
}
}  // namespace test_clock

// The rate is the best round's, and a round that a double fault set back
// gains nothing rather than an unsigned difference that wrapped; once the
// work goes on with a slower way, its rounds are not this way's.
TEST(Lock, MeasureTakesTheBestRoundsRate) {
    drawn d(11);
    const double s = static_cast<double>(step);
    tolvane::lock::work w;
    struct {
        const char* name;
        path how;
        std::initializer_list<int> steps;
        int struck_round;
        void (*fault)(tolvane::lock::work&);
        double rate;
    } cases[] = {
        {"the best round the second", path::gmp, {2, 4, 1}, -1, nullptr, 4 * s},
        {"the best round the last", path::gmp, {1, 2, 4}, -1, nullptr, 4 * s},
        {"a round set back to x", path::gmp, {2, 2, 1}, 1,
         [](tolvane::lock::work& w) {
             w.flip(77);
             w.flip_checkpoint(1000, true);
         },
         2 * s},
        {"a way that fails", tolvane::lock::fastest(), {1, 4}, 1,
         [](tolvane::lock::work& w) { w.fail_on(w.how()); }, 1 * s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(w.start(d.puzzle(UINT64_MAX), c.how));
        test_clock::set(c.steps, w, c.struck_round, c.fault);
        EXPECT_EQ(tolvane::lock::measure(w, static_cast<int>(c.steps.size()), 1.0,
                                         test_clock::read),
                  c.rate);
    }
}

}  // namespace
