// The lock on the stored values: the box opens with its key and bound data
// only, and the squarings, on every way this machine can run, reach GMP's
// result, repairing faults and giving up on a machine that keeps failing.
#include "lock/box.h"
#include "lock/trapdoor_file.h"
#include "lock/work.h"
#include "tests/drawn_puzzle.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

namespace mont64 = tolvane::lock::montgomery::mont64;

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
        // The largest values a way holds: x the largest N-1 below 2^2048,
        // squared into values near M = c·N.
        drawn big(4);
        mpz_set_ui(big.n.get(), 0);
        mpz_setbit(big.n.get(), 2048);
        mpz_sub_ui(big.n.get(), big.n.get(), 1);
        mpz_sub_ui(v.get(), big.n.get(), 2);
        big.set_base(v.get());
        agrees(big, way, step + 3);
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

// Faults struck after `at` steps: in the running value, or in it and in the
// last value that passed (which then must not be redone from). The work
// is set back to the step before, or to x, and still reaches GMP's answer.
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
            while (!w.finished()) ASSERT_EQ(w.advance(), progress::advanced);
            number y;
            w.result(y.get());
            EXPECT_EQ(mpz_cmp(y.get(), expected.get()), 0);
        }
    }
}

TEST(Lock, FaultsThatRepeatEndBroken) {
    drawn d(6);
    const std::uint64_t squarings = 6 * step;
    number expected;
    d.answer(squarings, expected.get());
    for (const way& way : runnable()) {
        SCOPED_TRACE(way.name());
        const running kernel(way);
        const path how = way.how;
        // A few faults in a row are repaired.
        tolvane::lock::work w;
        ASSERT_TRUE(w.start(d.puzzle(squarings), how));
        ASSERT_EQ(w.advance(), progress::advanced);
        w.fail_steps(tolvane::lock::work::most_failures);
        for (std::uint64_t i = 0; i < tolvane::lock::work::most_failures; ++i) {
            ASSERT_EQ(w.advance(), progress::redone);
        }
        while (!w.finished()) ASSERT_EQ(w.advance(), progress::advanced);
        number y;
        w.result(y.get());
        EXPECT_EQ(mpz_cmp(y.get(), expected.get()), 0);
        // One more, and the work gives up, for good.
        ASSERT_TRUE(w.start(d.puzzle(squarings), how));
        ASSERT_EQ(w.advance(), progress::advanced);
        w.fail_steps(tolvane::lock::work::most_failures + 1);
        for (std::uint64_t i = 0; i < tolvane::lock::work::most_failures; ++i) {
            ASSERT_EQ(w.advance(), progress::redone);
        }
        EXPECT_EQ(w.advance(), progress::broken);
        EXPECT_TRUE(w.broken());
        EXPECT_EQ(w.advance(), progress::broken);
        EXPECT_EQ(w.done(), step);
        EXPECT_FALSE(w.finished());
        // A fault in the running value and in the last value that passed,
        // struck at the same step each time: every failure sends the work
        // back a step, which it then passes again, getting no further.
        ASSERT_TRUE(w.start(d.puzzle(squarings), how));
        ASSERT_EQ(w.advance(), progress::advanced);
        ASSERT_EQ(w.advance(), progress::advanced);
        int failures = 0;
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
        EXPECT_EQ(failures, static_cast<int>(tolvane::lock::work::most_failures) + 1);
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
    for (const way& way : runnable()) {
        SCOPED_TRACE(way.name());
        const running kernel(way);
        const path how = way.how;
        tolvane::lock::work w;
        EXPECT_TRUE(w.start({d.modulus.c_str(), "2f", 10, limit - 1}, how));
        for (auto [modulus, base, check] :
             {std::tuple{"", "2f", 1009ull}, {"e8d3cf704d", "zz", 1009ull},
              {"e8d3cf704d", "2f", 2ull}, {"e8d3cf704d", "3f1", 1009ull},
              {"2e", "2f", 1009ull}, {d.modulus.c_str(), "2f", limit},
              {d.modulus.c_str(), "2f", limit + 1}, {even_n.c_str(), "2f", 1009ull},
              {too_wide.c_str(), "2f", 1009ull}}) {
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

TEST(Lock, TrapdoorGivesTheKeyOfItsFirstLine) {
    number n, y;
    // y of 2048 bits: its line is longer than the reader's chunk.
    mpz_set_ui(n.get(), 1);
    mpz_mul_2exp(n.get(), n.get(), 2048);
    mpz_sub_ui(n.get(), n.get(), 1);
    mpz_sub_ui(y.get(), n.get(), 2);
    const std::string modulus = hex(n.get()), line = hex(y.get());
    const auto expected = tolvane::lock::derive(y.get(), n.get());
    for (const std::string& text : {line + "\nab\ncd\n", line, line + "\n"}) {
        trapdoor_fixture file(text);
        ASSERT_TRUE(file.ok());
        tolvane::lock::key_bytes key{};
        EXPECT_TRUE(tolvane::trapdoor::key(file.path(), modulus.c_str(), key)) << text.size();
        EXPECT_EQ(key, expected) << text.size();
    }
    for (const std::string& text : {std::string(), std::string("\n") + line, "xyz\n" + line,
                                    line.substr(1) + "g\n"}) {
        trapdoor_fixture file(text);
        ASSERT_TRUE(file.ok());
        tolvane::lock::key_bytes key{};
        EXPECT_FALSE(tolvane::trapdoor::key(file.path(), modulus.c_str(), key)) << text;
    }
    tolvane::lock::key_bytes key{};
    EXPECT_FALSE(tolvane::trapdoor::key("/nonexistent/trapdoor", modulus.c_str(), key));
    trapdoor_fixture file(line);
    EXPECT_FALSE(tolvane::trapdoor::key(file.path(), "", key));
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
