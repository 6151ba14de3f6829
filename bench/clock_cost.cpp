// What the shipped check asks of the system each cycle, timed alone in a
// warm loop: the shipped module itself cannot be timed in bursts, since its
// clocks cannot be driven and each check settles a draw of a real second.
//
//     cmake --build build --target clock_cost && build/clock_cost [--cold]
#include "cheat/clock.h"
#include "host/raw_syscall.h"
#include "cheat/state.h"
#include "cheat/vdso.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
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

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvane;
    cold = argc > 1 && std::string_view(argv[1]) == "--cold";
    if (start_clocks() < 0) return 1;
    vdso_entry vdso = find_vdso();
    std::printf("vDSO clock entry: %s\n", vdso.state == vdso_entry::found::entry ? "yes" : "no");
    kernel_timespec ts;
    clock_pair now;
    struct stat st;
    int fd = static_cast<int>(raw_open("/proc/self/status"));
    char link[64];
    struct row {
        const char* what;
        double us;
    };
    const row rows[] = {
        {"boot clock, one system call (the whole shipped clock before)", per_call([&] {
             raw_syscall(SYS_clock_gettime, CLOCK_BOOTTIME, reinterpret_cast<long>(&ts));
         })},
        {"boot clock through the vDSO",
         per_call([&] { if (vdso.clock) vdso.clock(CLOCK_BOOTTIME, &ts); })},
        {"time namespace link, read",
         per_call([&] {
             raw_syscall(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>("/proc/self/ns/time"),
                         reinterpret_cast<long>(link), sizeof link);
         })},
        {"read_clocks(): both clocks cross-checked, the namespace compared",
         per_call([&] { read_clocks(&now); })},
        {"status file, re-read (the probe before)",
         per_call([&] { static char buf[8192]; raw_pread(fd, buf, sizeof buf - 1, 0); })},
        {"status file, checked to be ours",
         per_call([&] { raw_syscall(SYS_fstat, fd, reinterpret_cast<long>(&st)); })},
        {"tracer_attached(): checked and re-read", per_call([&] { tracer_attached(); })},
    };
    for (const row& r : rows) std::printf("%8.3f us  %s\n", r.us, r.what);
    return 0;
}
