// The floor's work and the reveal's wait for it.
//
// The thread touches no interpreter object and never takes the
// interpreter's lock. It is detached, and the state it works on is shared
// with it, so a process that ends mid-work (Ctrl-C, SIGTERM, a cheat) just
// ends, and the thread with it; an interpreter that shuts down first asks
// it to stop.
#include "story/floor.h"

#include "host/core.h"
#include "story/sealed.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane::floor {
namespace {

using clock_type = std::chrono::steady_clock;

const lock::puzzle stored = {sealed::modulus, sealed::base, sealed::squarings, sealed::check};

struct run {
    lock::work work;
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> stopping{false};
    clock_type::time_point began = clock_type::now();
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;  // under `mutex`; `key` is set before it
    lock::key_bytes key{};
};

std::shared_ptr<run> current;  // only the interpreter's thread reads or sets it
bool malformed = false;

void idle_priority() noexcept {
    sched_param lowest{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
}

void work_through(const std::shared_ptr<run>& r) noexcept {
    idle_priority();
    while (!r->work.finished()) {
        if (r->stopping.load(std::memory_order_relaxed)) return;
        r->work.advance();
        r->done.store(r->work.done(), std::memory_order_relaxed);
    }
    lock::number y;
    r->work.result(y.get());
    lock::key_bytes key = lock::derive(y.get(), r->work.modulus());
    std::lock_guard hold(r->mutex);
    r->key = key;
    r->finished = true;
    r->finished_signal.notify_all();
}

// Text for the estimate: "about 3 h 20 min", or nothing before a rate is
// known.
std::string estimate(const run& r, std::uint64_t left) {
    double seconds = std::chrono::duration<double>(clock_type::now() - r.began).count();
    std::uint64_t done = r.done.load(std::memory_order_relaxed);
    if (done == 0 || seconds <= 0) return "the time it takes is not known yet";
    auto rest = static_cast<unsigned long long>(static_cast<double>(left) * seconds /
                                                static_cast<double>(done)) + 1;
    char text[80];
    if (rest < 120) {
        std::snprintf(text, sizeof text, "about %llu s", rest);
    } else {
        std::snprintf(text, sizeof text, "about %llu h %llu min", rest / 3600, rest / 60 % 60);
    }
    return std::string(text) + " at this machine's pace so far";
}

void say_remaining(const run& r) {
    std::uint64_t left = r.work.total() - r.done.load(std::memory_order_relaxed);
    std::fprintf(stderr,
                 "tolvane: the message is locked behind work that is not done yet: %llu of "
                 "%llu squarings remain, %s; it follows when they are done.\n",
                 static_cast<unsigned long long>(left),
                 static_cast<unsigned long long>(r.work.total()), estimate(r, left).c_str());
    std::fflush(stderr);
}

// Waits for the thread, a fifth of a second at a time without the
// interpreter's lock, answering stop signals in between.
bool wait_for(run& r) noexcept {
    bool said = false;
    for (;;) {
        bool finished;
        Py_BEGIN_ALLOW_THREADS
        std::unique_lock hold(r.mutex);
        finished = r.finished_signal.wait_for(hold, std::chrono::milliseconds(200),
                                              [&] { return r.finished; });
        Py_END_ALLOW_THREADS
        if (finished) return true;
        if (PyErr_CheckSignals() < 0) return false;
        if (!said) {
            say_remaining(r);
            said = true;
        }
    }
}

bool stored_key(lock::key_bytes& key) noexcept {
    std::string raw;
    if (!lock::from_base64(sealed::key, sizeof sealed::key - 1, raw) || raw.size() != key.size()) {
        return damaged();
    }
    std::copy(raw.begin(), raw.end(), key.begin());
    return true;
}

}  // namespace

bool damaged() noexcept {
    PyErr_SetString(PyExc_ValueError,
                    "story/sealed.h does not open: its lock or its stored values were "
                    "altered; seal the message again");
    return false;
}

void start() noexcept {
    if (sealed::squarings == 0 || current || malformed) return;
    try {
        auto r = std::make_shared<run>();
        if (!r->work.start(stored)) {
            malformed = true;
            return;
        }
        std::thread(work_through, r).detach();
        current = std::move(r);
    } catch (...) {  // no memory or no thread: the reveal tries again
    }
}

bool key(lock::key_bytes& key) noexcept {
    if (sealed::squarings == 0) return stored_key(key);
    if (int taken = trapdoor_key(key)) return taken > 0;
    start();
    if (malformed) return damaged();
    if (!current) {
        PyErr_SetString(PyExc_RuntimeError, "cannot start the floor's work");
        return false;
    }
    if (!wait_for(*current)) return false;
    key = current->key;
    return true;
}

void stop() noexcept {
    if (current) current->stopping = true;
    current.reset();
}

}  // namespace tolvane::floor
