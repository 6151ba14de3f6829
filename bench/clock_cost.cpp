// What the shipped check asks of the system each cycle, timed alone in a
// warm loop: the shipped module itself cannot be timed in bursts, since its
// clock cannot be driven and each check settles a draw of a real second.
// It starts a witness of its own, as the program does, and reports the
// witness's resident memory and CPU time at the end.
//
//     cmake --build build --target clock_cost && build/clock_cost [--cold]
#include "cheat/clock.h"
#include "cheat/state.h"
#include "host/raw_syscall.h"
#include "host/witness.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

bool cold = false;  // --cold: each call alone, after a real sleep of 0.2 s

// Microseconds per call: the median of 9 rounds of `calls` calls, or with
// --cold of 9 calls each after a sleep, which leaves caches and the CPU cold
// as the wait's sleeps do.
template <class F>
double per_call(F f, int calls = 20000) {
    if (cold) {
        calls = 1;
    }
    std::vector<double> rounds;
    for (int round = 0; round < 9; ++round) {
        if (cold) {
            timespec pause{0, 200'000'000};
            nanosleep(&pause, nullptr);
        }
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) f();
        std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        rounds.push_back(took.count() / calls);
    }
    std::nth_element(rounds.begin(), rounds.begin() + 4, rounds.end());
    return rounds[4];
}

// The witness's resident memory (kB) and CPU time (s), from its files in /proc.
void report_witness(long program) {
    char path[64], line[512];
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", program, program);
    std::FILE* children = std::fopen(path, "r");
    long pid = 0;
    if (!children || std::fscanf(children, "%ld", &pid) != 1) {
        std::printf("no witness found\n");
        if (children) std::fclose(children);
        return;
    }
    std::fclose(children);
    std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
    if (std::FILE* status = std::fopen(path, "r")) {
        while (std::fgets(line, sizeof line, status)) {
            if (std::string_view(line).starts_with("VmRSS:")) std::printf("witness %s", line);
        }
        std::fclose(status);
    }
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (std::FILE* stat = std::fopen(path, "r")) {
        unsigned long user = 0, system = 0;
        // Fields 14 and 15, after the command in parentheses.
        if (std::fgets(line, sizeof line, stat)) {
            const char* rest = std::strrchr(line, ')');
            if (rest) std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system);
        }
        std::fclose(stat);
        double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        std::printf("witness CPU: %.2f s user, %.2f s system\n", user / tick, system / tick);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvane;
    witness::serve_if_witness(argc, argv);
    witness::start();
    cold = argc > 1 && std::string_view(argv[1]) == "--cold";
    witness::kernel_timespec ts;
    clock_reading now;
    struct stat st;
    int fd = static_cast<int>(raw_open("/proc/self/status"));
    struct row {
        const char* what;
        double us;
    };
    const row rows[] = {
        {"boot clock, one system call (the own reading)", per_call([&] {
             raw_syscall(SYS_clock_gettime, CLOCK_BOOTTIME, reinterpret_cast<long>(&ts));
         })},
        {"witness asked once", per_call([&] { witness::ask(); })},
        {"read_clock(): the witness between two own readings",
         per_call([&] { read_clock(&now); })},
        {"status file, re-read (the probe before)",
         per_call([&] { static char buf[8192]; raw_pread(fd, buf, sizeof buf - 1, 0); })},
        {"status file, checked to be ours",
         per_call([&] { raw_syscall(SYS_fstat, fd, reinterpret_cast<long>(&st)); })},
        {"tracer_attached(): checked and re-read", per_call([&] { tracer_attached(); })},
    };
    for (const row& r : rows) std::printf("%8.3f us  %s\n", r.us, r.what);
    report_witness(getpid());
    return 0;
}
