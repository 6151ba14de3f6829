// The native generator against the interpreter's own random.Random, which
// serves as the oracle: raw words, getrandbits and the rejection draw, for
// bounds that no message in memory reaches (more than 32 bits).
#include "story/twister.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using tolvane::handle;
using tolvane::ref;

class Twister : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The interpreter is started once for the whole suite, and only if nothing has started it
        // already; the argument 0 keeps it from installing signal handlers.
        if (!Py_IsInitialized()) Py_InitializeEx(0);
    }

    // random.Random(seed) and the native generator loaded from its state.
    void make(long long seed) {
        ref module = ref::steal(PyImport_ImportModule("random"));
        ASSERT_TRUE(module);
        // The "L" format passes the seed as a long long, so the negative seed reaches
        // random.Random unchanged.
        rnd = ref::steal(PyObject_CallMethod(module.ptr(), "Random", "L", seed));
        ASSERT_TRUE(rnd);
        // load returns 0 when it accepts the state.
        ASSERT_EQ(mt.load(c_state()), 0);
    }

    // The C generator's own state tuple, as the native path reads it.
    ref c_state() {
        ref base = ref::steal(PyImport_ImportModule("_random"));
        ref type = ref::steal(PyObject_GetAttrString(base.ptr(), "Random"));
        // Calling _random.Random.getstate directly on the object skips random.Random.getstate,
        // which would wrap the raw state together with a version and a gauss value.
        return ref::steal(PyObject_CallMethod(type.ptr(), "getstate", "O", rnd.ptr()));
    }

    std::uint64_t python(const char* method, std::uint64_t arg) {
        ref v = ref::steal(PyObject_CallMethod(rnd.ptr(), method, "K",
                                               static_cast<unsigned long long>(arg)));
        EXPECT_TRUE(v);
        // A failed call has already been recorded by the check above, and 0 is returned so that
        // the test can go on.
        return v ? PyLong_AsUnsignedLongLong(v.ptr()) : 0;
    }

    void expect_same_state() {
        ref ours = mt.save();
        ref theirs = c_state();
        ASSERT_TRUE(ours && theirs);
        // Equal state tuples show that both generators used the same number of words, not merely
        // that they gave the same outputs.
        EXPECT_EQ(PyObject_RichCompareBool(ours.ptr(), theirs.ptr(), Py_EQ), 1);
    }

    ref rnd;
    tolvane::twister mt;
};

TEST_F(Twister, WordsAcrossSeveralTwists) {
    for (long long seed : {0LL, -1LL, 5314934940LL}) {
        SCOPED_TRACE(seed);
        make(seed);
        // Three full states of words and five more make the draws cross several regenerations of
        // the state.
        for (int w = 0; w < 3 * tolvane::twister::words + 5; ++w) {
            ASSERT_EQ(mt.next(), python("getrandbits", 32)) << "word " << w;
        }
        expect_same_state();
    }
}

TEST_F(Twister, GetrandbitsEveryWidth) {
    make(7);
    for (int k = 0; k <= 64; ++k) {
        SCOPED_TRACE(k);
        // Twenty draws are taken at each width from 0 to 64; widths above 32 need more than one
        // word per draw, and the state check afterwards confirms that both sides used the same
        // number of words.
        for (int d = 0; d < 20; ++d) ASSERT_EQ(mt.bits(k), python("getrandbits", k));
    }
    expect_same_state();
}

TEST_F(Twister, BelowMatchesRandrange) {
    // Bounds of 2^32 - 1 and 2^32 differ by one bit in length (32 against 33), so each draw for
    // the second of them needs a second word; the small bounds near 64 vary how often a draw is
    // rejected.
    const std::uint64_t bounds[] = {1,
                                    2,
                                    3,
                                    63,
                                    64,
                                    65,
                                    4096,
                                    (1ull << 31) + 1,
                                    (1ull << 32) - 1,
                                    1ull << 32,
                                    (1ull << 32) + 1,
                                    (1ull << 40) + 12345,
                                    (1ull << 63) - 1};
    make(2026);
    for (std::uint64_t n : bounds) {
        SCOPED_TRACE(n);
        for (int d = 0; d < 200; ++d) ASSERT_EQ(mt.below(n), python("randrange", n));
        // Checking the state after each bound ties any difference in the number of rejected draws
        // to that bound.
        expect_same_state();
    }
}

TEST_F(Twister, RefusesMalformedStates) {
    make(1);
    ref state = c_state();
    ASSERT_TRUE(state);
    // Keeping only the first 624 entries drops the index, which leaves the tuple one entry short.
    ref short_tuple = ref::steal(PyTuple_GetSlice(state.ptr(), 0, 624));
    ref bad_index = ref::steal(PySequence_List(state.ptr()));
    // The index becomes 625; PyList_SetItem takes ownership of the new integer.
    ASSERT_EQ(PyList_SetItem(bad_index.ptr(), 624, PyLong_FromLong(625)), 0);
    ref bad_index_tuple = ref::steal(PyList_AsTuple(bad_index.ptr()));
    ref wide = ref::steal(PySequence_List(state.ptr()));
    // The first word becomes 2^32, which does not fit in 32 bits.
    ASSERT_EQ(PyList_SetItem(wide.ptr(), 0, PyLong_FromLongLong(1LL << 32)), 0);
    ref wide_tuple = ref::steal(PyList_AsTuple(wide.ptr()));
    for (handle bad : {handle(short_tuple), handle(bad_index_tuple), handle(wide_tuple)}) {
        // Each bad state must be refused with -1 and a Python exception set; the exception is
        // cleared so that the next case starts without one.
        EXPECT_EQ(mt.load(bad), -1);
        EXPECT_TRUE(PyErr_Occurred());
        PyErr_Clear();
    }
}

}  // namespace
