// The witness process: how the program starts it, what it does, and how the
// program asks it (host/witness.h).
#include "host/witness.h"

#include "host/ref.h"

#ifdef __linux__
#include "host/raw_syscall.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#endif

namespace tolvane::witness {

#ifdef __linux__

namespace {

// How the program calls the witness: this name alone as its argument
// vector, an empty environment, and the program's end of a socket pair on
// this descriptor. The name is what `ps -f` shows.
constexpr const char* witness_name = "tolvane (witness)";
constexpr int witness_fd = 3;

// One question: a running number, echoed in the answer, so that an answer
// left unread by an interrupted question is never taken for the next one's.
struct question {
    std::uint64_t number;
};
struct answer {
    std::uint64_t number;
    kernel_timespec time;  // sec -1: the witness failed, nsec holds the errno
};

// --- The witness's side ------------------------------------------------------
// A clean process: nothing of the player's is loaded here, so the C
// library's calls are the kernel's.

bool called_as_witness(int argc, char** argv) noexcept {
    return argc == 1 && argv != nullptr && argv[0] != nullptr &&
           std::strcmp(argv[0], witness_name) == 0 && environ != nullptr && environ[0] == nullptr;
}

// The socket on witness_fd must have been made by our parent: that is the
// program that started us, and it is still alive.
bool program_is_parent() noexcept {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(witness_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.pid == getppid();
}

[[noreturn]] void serve() noexcept {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!program_is_parent()) _exit(1);
    // Signals for the whole process group (Ctrl-C, a closed terminal, a
    // `kill` of the group) are the program's to answer; it ends us.
    for (int signum : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) std::signal(signum, SIG_IGN);
    prctl(PR_SET_NAME, "tolvane");
    for (;;) {
        question asked;
        ssize_t got = recv(witness_fd, &asked, sizeof asked, MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        if (got != sizeof asked) _exit(0);  // the program's end is closed
        timespec now{};
        answer told{asked.number, {-1, 0}};
        if (clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
            told.time = {now.tv_sec, now.tv_nsec};
        } else {
            told.time.nsec = errno;
        }
        if (send(witness_fd, &told, sizeof told, MSG_NOSIGNAL) != sizeof told) _exit(0);
    }
}

// --- The program's side ------------------------------------------------------

struct witness_state {
    int fd = -1;     // the program's end of the socket pair
    int error = 0;   // why it could not be started
    std::uint64_t asked = 0;
};
witness_state W;

// The kernel's sigaction, for resetting handlers without the C library.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// In the child between fork and execve, by our own system calls only: a
// preload may have replaced the C library's, and its signal handlers are
// still installed here. With every handler back to the default, a filter
// that traps the execve kills this child rather than answering for it.
void forget_handlers() noexcept {
    kernel_sigaction plain{SIG_DFL, 0, nullptr, 0};
    for (long signum = 1; signum < 65; ++signum) {
        static_cast<void>(raw_syscall(SYS_rt_sigaction, signum, reinterpret_cast<long>(&plain), 0,
                                      sizeof plain.mask));
    }
    unsigned long none = 0;
    static_cast<void>(raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0,
                                  sizeof none));
}

// Only the socket stays open for the witness, on witness_fd; no standard
// streams. `exe` is moved out of the way first (it stays close-on-exec).
long arrange_descriptors(int sock, long exe) noexcept {
    if (exe >= 0) exe = raw_syscall(SYS_fcntl, exe, F_DUPFD_CLOEXEC, witness_fd + 1);
    if (sock == witness_fd) {
        static_cast<void>(raw_syscall(SYS_fcntl, witness_fd, F_SETFD, 0));
    } else {
        static_cast<void>(raw_syscall(SYS_dup3, sock, witness_fd, 0));
    }
    for (int fd = 0; fd < 3; ++fd) raw_close(fd);
    // Whatever else was inherited closes at the execve (older kernels lack
    // the call, and leave it open: harmless).
    static_cast<void>(raw_syscall(SYS_close_range, witness_fd + 1, ~0U, CLOSE_RANGE_CLOEXEC));
    return exe;
}

// The child: becomes the witness, or tells the program why it could not.
[[noreturn]] void become_witness(int sock, long exe, const char* path) noexcept {
    forget_handlers();
    exe = arrange_descriptors(sock, exe);
    const char* argv[] = {witness_name, nullptr};
    const char* envp[] = {nullptr};
    // Without /proc the file cannot be opened: that is the error to tell.
    long failed = exe < 0 ? exe
                          : raw_syscall(SYS_execveat, exe, reinterpret_cast<long>(""),
                                        reinterpret_cast<long>(argv),
                                        reinterpret_cast<long>(envp), AT_EMPTY_PATH);
    // Without execveat (an old kernel, valgrind): the file's path, read
    // before the fork, in the same instant as the descriptor.
    if (path[0] != '\0') {
        failed = raw_syscall(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv),
                             reinterpret_cast<long>(envp));
    }
    answer told{0, {-1, -failed}};
    static_cast<void>(raw_write(witness_fd, &told, sizeof told));
    raw_syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

reply ask_once() noexcept {
    question asked{++W.asked};
    long sent;
    do {
        sent = raw_syscall(SYS_sendto, W.fd, reinterpret_cast<long>(&asked), sizeof asked,
                           MSG_NOSIGNAL, 0);
        if (sent == -EINTR && PyErr_CheckSignals() < 0) return {reply::kind::raised};
    } while (sent == -EINTR);
    // A question that cannot be sent may still have an answer waiting: a
    // witness that could not start says why before it ends.
    for (;;) {
        answer told;
        long got = raw_syscall(SYS_recvfrom, W.fd, reinterpret_cast<long>(&told), sizeof told,
                               MSG_TRUNC, 0);
        if (got == -EINTR) {
            if (PyErr_CheckSignals() < 0) return {reply::kind::raised};
            continue;
        }
        if (got != sizeof told) return {reply::kind::gone};
        if (told.time.sec == -1) return {reply::kind::failed, {}, static_cast<int>(told.time.nsec)};
        if (told.number == asked.number) return {reply::kind::time, told.time};
        // An answer to a question that an interrupt cut short: the next
        // one is ours.
    }
}

}  // namespace

void serve_if_witness(int argc, char** argv) noexcept {
    if (called_as_witness(argc, argv)) serve();
}

void start() noexcept {
    if (!clock_takes_witness) return;
    int pair[2];
    long made = raw_syscall(SYS_socketpair, AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0,
                            reinterpret_cast<long>(pair));
    if (made < 0) {
        W.error = static_cast<int>(-made);
        return;
    }
    const char* self = "/proc/self/exe";
    long exe = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(self), O_RDONLY | O_CLOEXEC);
    static char path[4096];
    long length = raw_syscall(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>(self),
                              reinterpret_cast<long>(path), sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    long pid = raw_syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) become_witness(pair[1], exe, path);
    raw_close(pair[1]);
    if (exe >= 0) raw_close(static_cast<int>(exe));
    if (pid < 0) {
        raw_close(pair[0]);
        W.error = static_cast<int>(-pid);
        return;
    }
    W.fd = pair[0];
}

bool started() noexcept { return W.fd >= 0 || W.error != 0; }

reply ask() noexcept {
    if (W.error != 0) return {reply::kind::failed, {}, W.error};
    return ask_once();
}

#else

void serve_if_witness(int, char**) noexcept {}
void start() noexcept {}
bool started() noexcept { return false; }
reply ask() noexcept { return {reply::kind::failed, {}, ENOSYS}; }

#endif

}  // namespace tolvane::witness
