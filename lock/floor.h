// The floor: when the seal set one, the stored values' key is the result of
// the sealed puzzle's squarings (lock/work.h), which a thread of the
// program's own works out from the start, at the lowest priority, while the
// sequence runs. The reveal waits for it.
#pragma once

#include "lock/box.h"

#include <string>

namespace tolvane::floor {

// The lock as a sealed header stores it: its puzzle (none when its
// squarings are 0) and, only when there is none, the box's key. A program
// has one, which lives as long as it does.
struct stored {
    lock::puzzle puzzle;
    const char* key;
};

// Starts the work in its thread when the seal set a floor and it has not
// started yet. Never fails: without a thread, the reveal starts it again.
void start(const stored& sealed) noexcept;

// What came of asking for the stored values' key, for the reveal to answer.
enum class outcome {
    ready,        // `key` is set
    interrupted,  // an exception is pending: a stop signal's, the trapdoor's, or no memory
    damaged,      // the stored key or the puzzle is not what the seal writes
    broken,       // the machine kept failing the work's self-check
    unstarted,    // no thread for the work (no memory)
};

// The stored values' key: the stored one, or the work's, waited for with
// the interpreter's lock released, answering stop signals.
outcome key(const stored& sealed, lock::key_bytes& key) noexcept;

// Asks the work to end; the thread leaves within one step.
void stop() noexcept;

// The stored values' key from the author's trapdoor, which the rehearsal
// build takes instead of doing the work: 1 with `key` set, 0 when there is
// none to take (always, in every other build, which holds no reader of
// it), -1 with an error set when the file named does not give one.
int trapdoor_key(const lock::puzzle& p, lock::key_bytes& key) noexcept;
// Whether a trapdoor is named for trapdoor_key to take.
bool trapdoor_given() noexcept;

// Whether the rehearsal build is to stand for a machine whose arithmetic
// keeps failing (TOLVANE_FAILING_MACHINE set): the work then breaks in its
// thread, as lock::work does when its checks keep failing, for the tests of
// the reveal's error. False in every other build.
bool failing() noexcept;

// A time as people read it: "about 40 s", "about 25 min", "about 5 h 20 min",
// "about 3 d 4 h"; never under a second.
std::string about(double seconds);

}  // namespace tolvane::floor
