// The floor's work and the reveal's wait for it.
//
// The thread touches no interpreter object and never takes the
// interpreter's lock. It is detached, and the state it works on is shared
// with it, so a process that ends mid-work (Ctrl-C, SIGTERM, a cheat) just
// ends, and the thread with it; an interpreter that shuts down first asks
// it to stop.
#include "lock/floor.h"

#include "host/core.h"
#include "lock/work.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace tolvane::floor {
namespace {

struct run {
    lock::work work;
    std::atomic<std::uint64_t> done{0};
    // CPU time that the squarings took, in nanoseconds: the work's own
    // pace, which a busy machine slows in wall time but not in this.
    std::atomic<std::uint64_t> spent{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;  // under `mutex`; `key` is set before it
    bool broken = false;    // under `mutex`: the machine kept failing the checks
    lock::key_bytes key{};
    lock::path way = lock::path::gmp;  // the work's way as last said; only step() reads it
};

std::shared_ptr<run> current;  // only the interpreter's thread reads or sets it
bool malformed = false;
bool announced = false;

std::uint64_t thread_nanoseconds() noexcept {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

void idle_priority() noexcept {
    sched_param lowest{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
}

// Said once the work goes on with a slower way: the floor then takes
// longer than it said.
void say_way(run& r) noexcept {
    if (r.work.how() == r.way) return;
    std::fprintf(stderr,
                 "tolvane: the %s way of squaring failed its self-check where the %s way passed; "
                 "the work goes on with the %s way, more slowly.\n",
                 lock::describe(r.way), lock::describe(r.work.how()), lock::describe(r.work.how()));
    std::fflush(stderr);
    r.way = r.work.how();
}

// One step of the work, timed by the calling thread's CPU clock; false when
// the work broke.
bool step(run& r) noexcept {
    std::uint64_t began = thread_nanoseconds();
    bool broken = r.work.advance() == lock::work::progress::broken;
    r.spent.store(r.spent.load(std::memory_order_relaxed) + thread_nanoseconds() - began,
                  std::memory_order_relaxed);
    r.done.store(r.work.done(), std::memory_order_relaxed);
    say_way(r);
    return !broken;
}

// The key once the work is done, or the word that it broke, for the reveal.
void conclude(run& r, bool broken) noexcept {
    lock::key_bytes key{};
    if (!broken) {
        lock::number y;
        r.work.result(y.get());
        broken = !lock::derive(y.get(), r.work.modulus(), key);
    }
    std::lock_guard hold(r.mutex);
    r.key = key;
    r.broken = broken;
    r.finished = !broken;
    r.finished_signal.notify_all();
}

void work_through(const std::shared_ptr<run>& r) noexcept {
    idle_priority();
    while (!r->work.finished()) {
        if (r->stopping.load(std::memory_order_relaxed)) return;
        if (failing() || !step(*r)) return conclude(*r, true);
    }
    conclude(*r, false);
}

// The time that `squarings` take at the pace so far, or nothing before one
// is known.
std::string time_for(const run& r, std::uint64_t squarings) {
    std::uint64_t done = r.done.load(std::memory_order_relaxed);
    double seconds = static_cast<double>(r.spent.load(std::memory_order_relaxed)) * 1e-9;
    if (done == 0 || seconds <= 0) return {};
    return about(static_cast<double>(squarings) * seconds / static_cast<double>(done));
}

// Said once as the work starts: a program that waits should not be a
// surprise on a core.
void announce(const run& r) noexcept {
    if (announced) return;
    announced = true;
    std::string time = time_for(r, r.work.total());
    std::fprintf(stderr,
                 "tolvane: the message is locked behind %llu squarings%s%s; they run at idle "
                 "priority, in time the machine has no other use for, and need no action from "
                 "you.\n",
                 static_cast<unsigned long long>(r.work.total()),
                 time.empty() ? "" : ", ", time.empty() ? "" : (time + " of an idle core").c_str());
    std::fflush(stderr);
}

// The remaining time at the work's own pace, since at idle priority a busy
// machine stretches it by however much the machine is busy.
void say_remaining(const run& r) {
    std::uint64_t left = r.work.total() - r.done.load(std::memory_order_relaxed);
    std::string time = time_for(r, left);
    std::fprintf(stderr,
                 "tolvane: the message is locked behind work that is not done yet: %llu of "
                 "%llu squarings remain, %s; it follows when they are done.\n",
                 static_cast<unsigned long long>(left),
                 static_cast<unsigned long long>(r.work.total()),
                 time.empty() ? "the time it takes is not known yet"
                              : (time + " on an idle core, longer on a busy machine").c_str());
    std::fflush(stderr);
}

// Waits for the thread, a fifth of a second at a time without the
// interpreter's lock, answering stop signals in between.
outcome wait_for(run& r) noexcept {
    bool said = false;
    for (;;) {
        bool finished, broken;
        Py_BEGIN_ALLOW_THREADS
        std::unique_lock hold(r.mutex);
        r.finished_signal.wait_for(hold, std::chrono::milliseconds(200),
                                   [&] { return r.finished || r.broken; });
        finished = r.finished;
        broken = r.broken;
        Py_END_ALLOW_THREADS
        if (finished) return outcome::ready;
        if (broken) return outcome::broken;
        if (PyErr_CheckSignals() < 0) return outcome::interrupted;
        if (!said) {
            say_remaining(r);
            said = true;
        }
    }
}

outcome stored_key(const stored& sealed, lock::key_bytes& key) noexcept {
    try {
        return lock::decode_key(sealed.key, key) ? outcome::ready : outcome::damaged;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return outcome::interrupted;
    }
}

}  // namespace

std::string about(double seconds) {
    auto s = static_cast<unsigned long long>(std::llround(std::max(seconds, 1.0)));
    char text[64];
    if (s < 120) {
        std::snprintf(text, sizeof text, "about %llu s", s);
    } else if (s < 7200) {
        std::snprintf(text, sizeof text, "about %llu min", (s + 30) / 60);
    } else if (s < 2 * 86400) {
        std::snprintf(text, sizeof text, "about %llu h %llu min", s / 3600, s / 60 % 60);
    } else {
        std::snprintf(text, sizeof text, "about %llu d %llu h", s / 86400, s / 3600 % 24);
    }
    return text;
}

void start(const stored& sealed) noexcept {
    // With the author's trapdoor the work is never waited for: no thread,
    // and no word of work that does not run.
    if (sealed.puzzle.squarings == 0 || trapdoor_given() || current || malformed) return;
    try {
        auto r = std::make_shared<run>();
        if (!r->work.start(sealed.puzzle)) {
            malformed = true;
            return;
        }
        r->way = r->work.how();
        // The first step at the caller's priority: it gives the pace that
        // the start line and the estimates go by.
        if (!step(*r)) {
            conclude(*r, true);
        } else {
            announce(*r);
            std::thread(work_through, r).detach();
        }
        current = std::move(r);
    } catch (...) {  // no memory or no thread: the reveal tries again
    }
}

outcome key(const stored& sealed, lock::key_bytes& key) noexcept {
    if (sealed.puzzle.squarings == 0) return stored_key(sealed, key);
    if (int taken = trapdoor_key(sealed.puzzle, key)) {
        return taken > 0 ? outcome::ready : outcome::interrupted;
    }
    start(sealed);
    if (malformed) return outcome::damaged;
    if (!current) return outcome::unstarted;
    outcome waited = wait_for(*current);
    if (waited == outcome::ready) key = current->key;
    return waited;
}

void stop() noexcept {
    if (current) current->stopping = true;
    current.reset();
}

}  // namespace tolvane::floor
