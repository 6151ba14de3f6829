// A preload library whose seccomp filter traps clock_gettime (but for the
// CPU-time clocks) and whose SIGSYS handler answers it an hour ahead (or
// CLOCK_OFFSET_SECONDS ahead, as far as a count of seconds reaches): the
// system call lies by a constant, and no sleep is cut short. The witness, whose vDSO makes no
// system call, is not fooled. On failure to install, the process ends with
// status 4 and says why.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if !defined(__x86_64__)
#error "this fixture answers system calls in x86_64 registers"
#endif

namespace {

long long ahead = 3600;

// The real time from the C library, which asks the vDSO without a system
// call; an hour ahead.
void answer(int, siginfo_t*, void* context) {
    auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    auto* ts = reinterpret_cast<timespec*>(registers[REG_RSI]);
    clock_gettime(static_cast<clockid_t>(registers[REG_RDI]), ts);
    ts->tv_sec += ahead;
    registers[REG_RAX] = 0;
}

void refuse(const char* why) {
    static_cast<void>(write(2, why, std::strlen(why)));
    _exit(4);
}

__attribute__((constructor)) void install() {
    if (const char* seconds = getenv("CLOCK_OFFSET_SECONDS")) {
        ahead = std::strtoll(seconds, nullptr, 10);
    }
    struct sigaction action {};
    action.sa_sigaction = answer;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &action, nullptr) != 0) refuse("no SIGSYS handler\n");
    // Only the clocks that the handler can read through the vDSO are
    // trapped. A CPU-time clock (the process's, a thread's, or one named by
    // a negative id), which a floored program's work reads, has no vDSO
    // reading: the handler's own clock_gettime would come back here with
    // SIGSYS blocked, and the kernel would kill the process by SIGSYS.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_gettime, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // its low word
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80000000u, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLOCK_PROCESS_CPUTIME_ID, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLOCK_THREAD_CPUTIME_ID, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        refuse("no seccomp filter\n");
    }
}

}  // namespace
