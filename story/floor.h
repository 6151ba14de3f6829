// The floor: when the seal set one, the stored values' key is the result of
// the sealed puzzle's squarings (story/lock.h), which a thread of the
// program's own works out from the start, at the lowest priority, while the
// sequence runs. The reveal waits for it.
#pragma once

#include "story/lock.h"

#include <string>

namespace tolvane::floor {

// Starts the work in its thread when the seal set a floor and it has not
// started yet. Never fails: without a thread, the reveal starts it again.
void start() noexcept;

// The puzzle that story/sealed.h stores (none when its squarings are 0).
const lock::puzzle& puzzle() noexcept;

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
outcome key(lock::key_bytes& key) noexcept;

// Asks the work to end; the thread leaves within one step.
void stop() noexcept;

// The stored values' key from the author's trapdoor, which the rehearsal
// build takes instead of doing the work: 1 with `key` set, 0 when there is
// none to take (always, in every other build, which holds no reader of
// it), -1 with an error set when the file named does not give one.
int trapdoor_key(lock::key_bytes& key) noexcept;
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
