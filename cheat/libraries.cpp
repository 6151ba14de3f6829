// The system libraries that cheat detection calls, kernel32 and user32, and
// whether a tracer is attached: the one place that knows the program is not
// always on Windows.
#include "cheat/cheat.h"

#include "cheat/state.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "host/raw_syscall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tolvane {
namespace {

const cheat_state& S = cheat_slice();

tracer_answers answers;

// The platform's own answer: 1, 0, or -1 with an exception pending.
int probe_tracer() noexcept;

}  // namespace

int tracer_attached() noexcept {
    int answer = probe_tracer();
    if (answer >= 0) answers = {answers.count + 1, answer};
    return answer;
}

tracer_answers tracer_answered() noexcept { return answers; }

#ifdef _WIN32

namespace {

int probe_tracer() noexcept { return IsDebuggerPresent() ? 1 : 0; }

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

// The status file is opened, checked and read by our own system calls: a
// preload library that rewrites what the C library's open() or read() give
// cannot hide a tracer.
constexpr const char* status_path = "/proc/self/status";

// Kept open and re-read from the start: the probe runs every wait cycle.
// "/proc/self" is resolved when the file is opened, so a forked child would
// go on reading its parent's entry: the file belongs to `status_pid` only.
// Any code in the process may close the number, and another file may then
// take it: the file is ours only while it is still the one we opened.
int status_fd = -1;  // or -errno when it could not be opened
pid_t status_pid = -1;
struct stat status_id;

long file_status(int fd, struct stat* st) noexcept {
#if defined(SYS_fstat)
    return raw_syscall(SYS_fstat, fd, reinterpret_cast<long>(st));
#else
    return raw_syscall(SYS_newfstatat, fd, reinterpret_cast<long>(""), reinterpret_cast<long>(st),
                       AT_EMPTY_PATH);
#endif
}

bool still_ours(int fd) noexcept {
    struct stat now;
    return file_status(fd, &now) == 0 && now.st_dev == status_id.st_dev &&
           now.st_ino == status_id.st_ino;
}

int open_status_file() noexcept {
    long fd = raw_open(status_path);
    if (fd < 0) return static_cast<int>(fd);
    long checked = file_status(static_cast<int>(fd), &status_id);
    if (checked == 0) return static_cast<int>(fd);
    raw_close(static_cast<int>(fd));
    return static_cast<int>(checked);
}

int open_status() noexcept {
    pid_t pid = getpid();
    if (status_fd >= 0 && still_ours(status_fd)) {
        if (status_pid == pid) return status_fd;
        raw_close(status_fd);  // the parent's, inherited through fork
    }
    status_fd = open_status_file();
    status_pid = pid;
    return status_fd;
}

// The TracerPid field of the status file open at `fd` (or -errno when it
// could not be opened): 1 while a tracer (a debugger, strace) is attached, 0
// if not, -1 with an exception pending.
int read_tracer(int fd) noexcept {
    long tracer = fd < 0 ? fd : raw_tracer_pid(fd);
    if (tracer < 0) return raise_errno(tracer, status_path);
    return tracer != 0;
}

int probe_tracer() noexcept { return read_tracer(open_status()); }

// kernel32.IsDebuggerPresent: our own probe.
PyObject* is_debugger_present(PyObject*, PyObject*) noexcept {
    int tracer = tracer_attached();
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
