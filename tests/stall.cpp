// A preload library that stalls the program for STALL_SECONDS (1.5 by
// default) inside every question it asks its witness: its filter traps the
// program's sendto, and the handler sleeps before it makes the call. This
// is where an honest stall hurts most: between the program's own clock
// reading and the witness's answer, as swapping, cgroup throttling or a
// SIGSTOP might hold it. Only the program's own code is trapped
// (trap_kit.h), so the witness, which inherits the filter, runs as ever.
#include "trap_kit.h"

#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <ucontext.h>

#include <cstdio>

namespace {

timespec stall{1, 500'000'000};

void answer(int, siginfo_t*, void* context) {
    auto* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    attack_syscall(SYS_nanosleep, reinterpret_cast<long>(&stall), 0, 0, 0, 0);
    r[REG_RAX] = attack_syscall(SYS_sendto, r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10],
                                r[REG_R8]);
}

__attribute__((constructor)) void install() {
    if (const char* seconds = getenv("STALL_SECONDS")) {
        double s = std::strtod(seconds, nullptr);
        stall = {static_cast<time_t>(s), static_cast<long>((s - static_cast<long>(s)) * 1e9)};
    }
    struct sigaction action {};
    action.sa_sigaction = answer;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    program p;
    head(p);
    only_from(p, code_ranges(reinterpret_cast<const void*>(&install)));
    on_call(p, SYS_sendto, SECCOMP_RET_TRAP);
    give(p, SECCOMP_RET_ALLOW);
    sock_fprog filter{static_cast<unsigned short>(p.size()), p.data()};
    if (sigaction(SIGSYS, &action, nullptr) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        std::fputs("stall: no seccomp filter\n", stderr);
        _exit(4);
    }
}

}  // namespace
