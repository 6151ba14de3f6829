// The operating-system layer: the one place that knows the program is not
// always on Windows.
#include "host/platform.h"

#include "host/module.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#endif

namespace tolvane {

WideArgv::WideArgv(int argc, char** argv) {
    for (int k = 0; k < argc && argv != nullptr && ok_; ++k) {
        wchar_t* word = Py_DecodeLocale(argv[k], nullptr);
        ok_ = word != nullptr;
        if (ok_) words_.emplace_back(word);
        PyMem_RawFree(word);
    }
    for (std::wstring& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
}

#ifdef _WIN32

ref load_library(handle name) noexcept {
    ref windll = global_attr(state().name.ctypes, state().name.windll);
    if (!windll) return {};
    return ref::steal(PyObject_GetAttr(windll.ptr(), name.ptr()));
}

#else

namespace {

// Kept open and re-read from the start: the check runs every wait cycle.
// "/proc/self" is resolved when the file is opened, so a forked child would
// go on reading its parent's entry: the file belongs to `status_pid` only.
int status_fd = -1;
pid_t status_pid = -1;

int open_status() noexcept {
    pid_t pid = getpid();
    if (status_fd >= 0 && status_pid == pid) return status_fd;
    if (status_fd >= 0) close(status_fd);
    status_fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    status_pid = pid;
    return status_fd;
}

// Non-zero when a tracer (a debugger, strace) is attached to this process.
PyObject* is_debugger_present(PyObject*, PyObject*) noexcept {
    int fd = open_status();
    if (fd < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, "/proc/self/status");
    char buf[8192];
    ssize_t got = pread(fd, buf, sizeof buf - 1, 0);
    if (got < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, "/proc/self/status");
    buf[got] = '\0';
    const char* field = std::strstr(buf, "\nTracerPid:");
    long tracer = field ? std::strtol(field + std::strlen("\nTracerPid:"), nullptr, 10) : 0;
    return PyLong_FromLong(tracer != 0);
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

}  // namespace

ref load_library(handle name) noexcept {
    const State& S = state();
    PyMethodDef* methods = name.is(S.name.kernel32) ? kernel32_methods : user32_methods;
    ref library = ref::steal(PyModule_NewObject(name.ptr()));
    if (!library || PyModule_AddFunctions(library.ptr(), methods) < 0) return {};
    return library;
}

#endif

}  // namespace tolvane
