// The seal's progress line (a long message takes a while to encipher).
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane::seal {

// Says which step a long seal is at, on standard error: on a terminal one
// line, rewritten each second from the first on; elsewhere (a log, a
// pipe) a line of its own every few seconds. A step without words shows
// nothing (the tool waits for the author's typing). Its thread writes to
// standard error only and never touches the interpreter.
class progress_line {
public:
    progress_line() : terminal_(::isatty(STDERR_FILENO)) {
        worker_ = std::thread([this] { show(); });
    }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;
    ~progress_line() { stop(); }

    void step(std::string what) {
        std::lock_guard lock(mutex_);
        step_ = std::move(what);
    }

    void stop() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        worker_.join();
        if (shown_) std::fputs("\n", stderr);
    }

private:
    void show() {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        const seconds every(terminal_ ? 1 : 3);
        std::unique_lock lock(mutex_);
        for (auto next = start + every; !wake_.wait_until(lock, next, [this] { return done_; });
             next += every) {
            if (step_.empty()) continue;
            long long elapsed = duration_cast<seconds>(steady_clock::now() - start).count();
            std::fprintf(stderr, terminal_ ? "\rtolvane-seal: %s ... %lld s"
                                           : "tolvane-seal: %s ... %lld s\n",
                         step_.c_str(), elapsed);
            std::fflush(stderr);
            shown_ = terminal_;
        }
    }

    const bool terminal_;
    std::string step_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false, shown_ = false;
    std::thread worker_;
};

}  // namespace tolvane::seal
