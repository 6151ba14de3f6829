// The witness: a second process, started from the program's own file, that
// reads the boot clock for the program.
//
// Code of the player's that runs inside the program (a preload library, a
// library loaded through ctypes) may forge every clock the program reads:
// the vDSO can be copied, patched and mapped back, and a seccomp filter's
// handler may answer every clock system call. It cannot reach a process
// that it never entered. The program's entry starts the witness before the
// interpreter, from a copy of /proc/self/exe that nobody may read, with our
// own fork and execve: the kernel maps it a fresh vDSO, no handler of the
// program survives, it is never open to another process's attach, and its
// empty environment loads nothing of the player's (the program file has no
// RUNPATH and takes libpython in itself). Seccomp filters installed before
// the program started do carry over into it, as into any child: such a
// filter may refuse its start (an error, status 1) or kill it (a cheat
// once it has served), but its own handler never runs there. A tracer that
// holds the witness shows in its status file, which the program reads at
// every answer. It ends when the program's end of their socket closes, and
// with the program (a parent-death signal).
//
// Linux only; elsewhere nothing is started and the clock reads alone.
#pragma once

#include <cstdint>

namespace tolvane::witness {

// The kernel's layout of a time, 64-bit fields on every architecture.
struct kernel_timespec {
    std::int64_t sec;
    std::int64_t nsec;
};

// For the program's entry, first of all: when this process was started as
// the witness, it serves the program and ends, and never returns. Any other
// start returns at once; a player who starts the file as the witness by
// hand gets a silent exit.
void serve_if_witness(int argc, char** argv) noexcept;

// False when the program was started through the dynamic loader
// (ld-linux.so PROGRAM): /proc/self/exe is the loader then, and the witness
// cannot be started from the program's own file.
bool started_directly() noexcept;

// For the program's entry, before the interpreter starts, when its clock
// takes a witness. Its failure is kept for the first question: the start-up
// test reports it. While a tracer holds the program, nothing is started:
// one that follows forks would hold the witness too.
void start() noexcept;

// True when the program's entry started a witness, or tried to.
bool started() noexcept;

struct reply {
    enum class kind {
        time,       // `time` holds the witness's boot-clock reading
        gone,       // no answer: the witness died while serving, or its socket broke
        failed,     // it could not be started, or could not read its clock: `error`
        unstarted,  // it ended before it served: killed as it started
        traced,     // a tracer holds it, or held the program as it was to start
        raised,     // a signal's handler raised while waiting (KeyboardInterrupt)
    } said = kind::gone;
    kernel_timespec time{};
    int error = 0;  // an errno
    const char* what = nullptr;  // the file `error` is about, where not the witness
};

// Asks the witness for its boot-clock reading and waits for the answer: a
// stopped witness stops the wait with it, and its clock runs on meanwhile.
// Signals that arrive while waiting run their Python handlers.
reply ask() noexcept;

}  // namespace tolvane::witness
