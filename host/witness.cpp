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
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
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
    std::uint64_t number;  // 0: the witness's first word, that it serves
    kernel_timespec time;  // or one of the marks below
};
// In `time.sec`: the witness could not start or read its clock (`nsec`
// holds the errno), or a tracer is attached to it.
constexpr std::int64_t failed_mark = -1, traced_mark = -2;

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

// Our own status file, or -errno: a tracer attached to us is told to the
// program with our first word and every answer, from the entry's prctl()
// on (we are not dumpable from then, or from the start when run from the
// copy). Only a hint, as is anything a tracer could rewrite: the program
// reads our status file itself (see checked()).
bool traced(long status) noexcept { return status >= 0 && raw_tracer_pid(status) > 0; }

bool tell(answer told, long status) noexcept {
    if (traced(status)) told.time = {traced_mark, 0};
    return send(witness_fd, &told, sizeof told, MSG_NOSIGNAL) == sizeof told;
}

[[noreturn]] void serve() noexcept {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!program_is_parent()) _exit(1);
    // Signals for the whole process group (Ctrl-C, a closed terminal, a
    // `kill` of the group) are the program's to answer; it ends us.
    for (int signum : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) std::signal(signum, SIG_IGN);
    prctl(PR_SET_NAME, "tolvane");
    long status = raw_open("/proc/self/status");
    if (!tell({0, {0, 0}}, status)) _exit(0);
    for (;;) {
        question asked;
        ssize_t got = recv(witness_fd, &asked, sizeof asked, MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        if (got != sizeof asked) _exit(0);  // the program's end is closed
        timespec now{};
        answer told{asked.number, {failed_mark, 0}};
        if (clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
            told.time = {now.tv_sec, now.tv_nsec};
        } else {
            told.time.nsec = errno;
        }
        if (!tell(told, status)) _exit(0);
    }
}

// --- The program's side ------------------------------------------------------

struct witness_state {
    int fd = -1;        // the program's end of the socket pair
    int error = 0;      // why it could not be started
    const char* what = nullptr;  // the file that error names, if not the witness
    bool traced = false;  // not started: the program was traced then
    bool serving = false;  // its first word has come
    long status = -1;   // the witness's status file, or -errno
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

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The program's file was opened before the fork, where a handler of the
// player's may have answered the open with a file of its own: here, with
// every handler gone, it must be the file this process runs. 0 or -errno.
long is_own_file(long exe) noexcept {
    struct stat opened{}, running{};
    long result = raw_syscall(SYS_fstat, exe, reinterpret_cast<long>(&opened));
    if (result == 0) {
        result = raw_syscall(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>("/proc/self/exe"),
                             reinterpret_cast<long>(&running), 0);
    }
    if (result < 0) return result;
    if (same_file(opened, running)) return 0;
    // valgrind, running the program, answers a stat of the link with its
    // own tool, but its reading of the link with the program: the link's
    // target decides then. Only here, where the two differ: a filter that
    // traps the reading (to hide a namespace link) would kill this child.
    char target[4096];
    result = raw_syscall(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>("/proc/self/exe"),
                         reinterpret_cast<long>(target), sizeof target - 1);
    if (result < 0) return result;
    target[result] = '\0';
    result = raw_syscall(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(target),
                         reinterpret_cast<long>(&running), 0);
    if (result < 0) return result;
    return same_file(opened, running) ? 0 : -EBADF;
}

// A copy of the program file in memory that nobody may read, only run: the
// kernel makes a process started from a file its caller cannot read not
// dumpable before its first instruction, so no process of the player's can
// attach to the witness in the instant between its start and its own
// prctl(). -errno when the copy cannot be made (no memfd_create, a
// sandbox's limit): the file itself is started then.
long sealed_copy(long exe) noexcept {
    long copy = raw_syscall(SYS_memfd_create, reinterpret_cast<long>("tolvane"),
                            MFD_CLOEXEC | MFD_EXEC);
    // Kernels before 6.3 know no MFD_EXEC, and every memfd is executable there.
    if (copy == -EINVAL) {
        copy = raw_syscall(SYS_memfd_create, reinterpret_cast<long>("tolvane"), MFD_CLOEXEC);
    }
    if (copy < 0) return copy;
    long sent;
    do {
        sent = raw_syscall(SYS_sendfile, copy, exe, 0, 1L << 30);
    } while (sent > 0);
    if (sent == 0) sent = raw_syscall(SYS_fchmod, copy, 0111);
    if (sent == 0) return copy;
    raw_close(static_cast<int>(copy));
    return sent;
}

long exec_fd(long fd, const char* const* argv, const char* const* envp) noexcept {
    return raw_syscall(SYS_execveat, fd, reinterpret_cast<long>(""), reinterpret_cast<long>(argv),
                       reinterpret_cast<long>(envp), AT_EMPTY_PATH);
}

// The child: becomes the witness, or tells the program why it could not.
// Its handlers are gone first, so that a filter that traps what follows
// kills this child instead of letting a handler of the player's answer.
[[noreturn]] void become_witness(int sock, long exe, const char* path) noexcept {
    forget_handlers();
    exe = arrange_descriptors(sock, exe);
    const char* argv[] = {witness_name, nullptr};
    const char* envp[] = {nullptr};
    // Without /proc the file cannot be opened: that is the error to tell.
    long failed = exe < 0 ? exe : is_own_file(exe);
    if (failed == 0) {
        long copy = sealed_copy(exe);
        failed = copy >= 0 ? exec_fd(copy, argv, envp) : exec_fd(exe, argv, envp);
    }
    // Without execveat (an old kernel, valgrind): the file's path, read
    // before the fork, in the same instant as the descriptor.
    if (path[0] != '\0' && failed != -EBADF) {
        failed = raw_syscall(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv),
                             reinterpret_cast<long>(envp));
    }
    answer told{0, {failed_mark, -failed}};
    static_cast<void>(raw_write(witness_fd, &told, sizeof told));
    raw_syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// The witness's own status file, read by us: a tracer that holds the
// witness (one that followed our fork, or attached later) shows there,
// whatever it makes the witness say.
reply checked(reply told) noexcept {
    long tracer = W.status < 0 ? W.status : raw_tracer_pid(static_cast<int>(W.status));
    if (tracer > 0) return {reply::kind::traced};
    if (tracer < 0) return {reply::kind::failed, {}, static_cast<int>(-tracer), "witness status"};
    return told;
}

// What the witness's message says, if it is the answer to `number`.
bool take(const answer& told, std::uint64_t number, reply* said) noexcept {
    if (told.time.sec == failed_mark) {
        // Before its first word: it could not start. After: its clock failed.
        *said = {reply::kind::failed, {}, static_cast<int>(told.time.nsec)};
        return true;
    }
    if (told.time.sec == traced_mark) {
        *said = {reply::kind::traced};
        return true;
    }
    if (told.number == 0 && !W.serving) {
        W.serving = true;
        return false;
    }
    if (told.number != number) return false;  // left by a question an interrupt cut short
    *said = checked({reply::kind::time, told.time});
    return true;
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
        // Silence before its first word: killed before it could serve (a
        // sandbox that kills on exec), which is no cheat.
        if (got != sizeof told) return {W.serving ? reply::kind::gone : reply::kind::unstarted};
        reply said;
        if (take(told, asked.number, &said)) return said;
    }
}

// Whether a tracer holds this process now: a tracer that follows forks
// would hold the witness from its first instruction. 1, 0 or -errno.
long traced_now() noexcept {
    long status = raw_open("/proc/self/status");
    if (status < 0) return status;
    long tracer = raw_tracer_pid(static_cast<int>(status));
    raw_close(static_cast<int>(status));
    return tracer > 0 ? 1 : tracer;
}

// A descriptor that is none of the standard streams: with one of them
// closed, the socket would take its number, and the program's writes to
// it would go to the witness.
long above_streams(long fd) noexcept {
    if (fd < 0 || fd > 2) return fd;
    long moved = raw_syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
    raw_close(static_cast<int>(fd));
    return moved;
}

bool open_pair(int pair[2]) noexcept {
    long made = raw_syscall(SYS_socketpair, AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0,
                            reinterpret_cast<long>(pair));
    if (made < 0) {
        W.error = static_cast<int>(-made);
        return false;
    }
    for (int end = 0; end < 2; ++end) {
        long moved = above_streams(pair[end]);
        if (moved < 0) W.error = static_cast<int>(-moved);
        pair[end] = static_cast<int>(moved);
    }
    if (W.error == 0) return true;
    for (int end = 0; end < 2; ++end) raw_close(pair[end]);
    return false;
}

// /proc/PID/status of the witness, opened once: the open file stays bound
// to that process, whoever takes its number later.
long open_status_of(long pid) noexcept {
    char path[32] = "/proc/";
    char* end = path + 6;
    char digits[20];
    int count = 0;
    for (long rest = pid; rest > 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    while (count > 0) *end++ = digits[--count];
    __builtin_memcpy(end, "/status", sizeof "/status");
    return raw_open(path);
}

}  // namespace

void serve_if_witness(int argc, char** argv) noexcept {
    if (called_as_witness(argc, argv)) serve();
}

bool started_directly() noexcept { return getauxval(AT_BASE) != 0; }

void start() noexcept {
    long tracer = traced_now();
    if (tracer != 0) {
        W.traced = tracer > 0;
        W.error = tracer < 0 ? static_cast<int>(-tracer) : 0;
        W.what = "/proc/self/status";
        return;
    }
    int pair[2];
    if (!open_pair(pair)) return;
    long exe = raw_open("/proc/self/exe");
    static char path[4096];
    long length = raw_syscall(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>("/proc/self/exe"),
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
    W.status = above_streams(open_status_of(pid));
}

bool started() noexcept { return W.fd >= 0 || W.error != 0 || W.traced; }

reply ask() noexcept {
    if (W.traced) return {reply::kind::traced};
    if (W.error != 0) return {reply::kind::failed, {}, W.error, W.what};
    return ask_once();
}

#else

void serve_if_witness(int, char**) noexcept {}
bool started_directly() noexcept { return true; }
void start() noexcept {}
bool started() noexcept { return false; }
reply ask() noexcept { return {reply::kind::failed, {}, ENOSYS}; }

#endif

}  // namespace tolvane::witness
