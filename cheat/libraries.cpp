// The system libraries that cheat detection calls, kernel32 and user32, and
// whether a tracer is attached: the one place that knows the program is not
// always on Windows.
#include "cheat/cheat.h"

#include "cheat/state.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "cheat/raw_syscall.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace tolvane {
namespace {

const cheat_state& S = cheat_slice();

}  // namespace

#ifdef _WIN32

int tracer_attached() noexcept { return IsDebuggerPresent() ? 1 : 0; }

namespace {

// ctypes.windll.<name>, through the module global `ctypes`.
ref load_windll(handle name) noexcept {
    ref windll = global_attr(S.name.ctypes, S.name.windll);
    return windll ? ref::steal(PyObject_GetAttr(windll.ptr(), name.ptr())) : ref{};
}

ref load_kernel32() noexcept { return load_windll(S.name.kernel32); }
ref load_user32() noexcept { return load_windll(S.name.user32); }

}  // namespace

#else

namespace {

// The status file is opened, read and closed by our own system calls: a
// preload library that rewrites what the C library's open() or read() give
// cannot hide a tracer. Each answers the kernel's result, or -errno.
int open_status_file() noexcept {
    return static_cast<int>(raw_syscall(SYS_openat, AT_FDCWD,
                                        reinterpret_cast<long>("/proc/self/status"),
                                        O_RDONLY | O_CLOEXEC));
}

long read_from_start(int fd, char* buf, long size) noexcept {
    return raw_syscall(SYS_pread64, fd, reinterpret_cast<long>(buf), size, 0);
}

void close_file(int fd) noexcept {
    static_cast<void>(raw_syscall(SYS_close, fd));
}

// Kept open and re-read from the start: the check runs every wait cycle.
// "/proc/self" is resolved when the file is opened, so a forked child would
// go on reading its parent's entry: the file belongs to `status_pid` only.
int status_fd = -1;
pid_t status_pid = -1;

int open_status() noexcept {
    pid_t pid = getpid();
    if (status_fd >= 0 && status_pid == pid) return status_fd;
    if (status_fd >= 0) close_file(status_fd);
    status_fd = open_status_file();
    status_pid = pid;
    return status_fd;
}

// The TracerPid field of the status file open at `fd` (or -errno when it
// could not be opened): 1 while a tracer (a debugger, strace) is attached, 0
// if not, -1 with an exception pending.
int read_tracer(int fd) noexcept {
    char buf[8192];
    long got = fd < 0 ? fd : read_from_start(fd, buf, sizeof buf - 1);
    if (got < 0) {
        errno = static_cast<int>(-got);
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, "/proc/self/status");
        return -1;
    }
    buf[got] = '\0';
    const char* field = std::strstr(buf, "\nTracerPid:");
    long tracer = field ? std::strtol(field + std::strlen("\nTracerPid:"), nullptr, 10) : 0;
    return tracer != 0;
}

// kernel32.IsDebuggerPresent, on the kept file.
PyObject* is_debugger_present(PyObject*, PyObject*) noexcept {
    int tracer = read_tracer(open_status());
    return tracer < 0 ? nullptr : PyLong_FromLong(tracer);
}

// A console program has no desktop to show a box on: the text goes to
// standard error. Answers IDOK, as the box's only button would.
PyObject* message_box(PyObject*, PyObject* args) noexcept {
    PyObject *owner, *text, *caption, *style;
    if (!PyArg_ParseTuple(args, "OUOO:MessageBoxW", &owner, &text, &caption, &style)) {
        return nullptr;
    }
    PySys_FormatStderr("%U\n", text);
    return PyLong_FromLong(1);
}

PyMethodDef kernel32_methods[] = {
    {"IsDebuggerPresent", is_debugger_present, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef user32_methods[] = {
    {"MessageBoxW", message_box, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A built-in stand-in for the library: a module of its name.
ref stand_in(handle name, PyMethodDef* methods) noexcept {
    ref library = ref::steal(PyModule_NewObject(name.ptr()));
    if (!library || PyModule_AddFunctions(library.ptr(), methods) < 0) return {};
    return library;
}

ref load_kernel32() noexcept { return stand_in(S.name.kernel32, kernel32_methods); }
ref load_user32() noexcept { return stand_in(S.name.user32, user32_methods); }

}  // namespace

// Opened afresh each time: nothing done to the kept file (closed, or its
// number taken by another file) can hide a tracer from the audit.
int tracer_attached() noexcept {
    int fd = open_status_file();
    int tracer = read_tracer(fd);
    if (fd >= 0) close_file(fd);
    return tracer;
}

#endif

int bind_kernel32() noexcept {
    ref library = load_kernel32();
    return library ? bind(S.name.kernel32, library) : -1;
}

int bind_user32() noexcept {
    ref library = load_user32();
    return library ? bind(S.name.user32, library) : -1;
}

}  // namespace tolvane
