// The program's entry: runs the module as the interpreter's main module.
#include "host/argv.h"
#include "host/module.h"
#include "host/witness.h"

#include <csignal>
#include <cstdio>
#include <string>

#ifdef __linux__
#include "host/raw_syscall.h"

#include <sys/prctl.h>
#endif

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using tolvane::handle;
using tolvane::ref;

// The interpreter's handler for a request to stop (SIGTERM, SIGHUP): the run
// ends like sys.exit(128 + N), through the normal shut-down, so that output
// to a file is flushed and exit handlers run, with no traceback. It runs on
// the main thread, where the interrupted call hands the exception on.
PyObject* stop(PyObject*, PyObject* args) noexcept {
    int signum;
    PyObject* frame;
    if (!PyArg_ParseTuple(args, "iO:stop", &signum, &frame)) return nullptr;
    ref status = ref::steal(PyLong_FromLong(128 + signum));
    if (status) PyErr_SetObject(PyExc_SystemExit, status.ptr());
    return nullptr;
}

PyMethodDef stop_def = {"stop", stop, METH_VARARGS, nullptr};

// Installs `stop` for the signal unless the caller has it ignored (nohup).
int stop_quietly_on(handle signal, handle handler, int signum) {
    ref current = ref::steal(PyObject_CallMethod(signal.ptr(), "getsignal", "i", signum));
    ref ignored = ref::steal(PyObject_GetAttrString(signal.ptr(), "SIG_IGN"));
    if (!current || !ignored) return -1;
    int is_ignored = PyObject_RichCompareBool(current.ptr(), ignored.ptr(), Py_EQ);
    if (is_ignored < 0) return -1;
    if (is_ignored) return 0;  // the caller wants this run to outlive a hang-up
    ref previous = ref::steal(
        PyObject_CallMethod(signal.ptr(), "signal", "iO", signum, handler.ptr()));
    return previous ? 0 : -1;
}

// Only the program's own entry does this: an interpreter that imports the
// module keeps its own signal handling.
int install_stops() {
    ref signal = ref::steal(PyImport_ImportModule("signal"));
    ref handler = ref::steal(PyCFunction_New(&stop_def, nullptr));
    if (!signal || !handler) return -1;
    if (stop_quietly_on(signal, handler, SIGTERM) < 0) return -1;
#ifdef SIGHUP
    if (stop_quietly_on(signal, handler, SIGHUP) < 0) return -1;
#endif
    return 0;
}

// The interpreter's locale and encoding settings as the python3.10 command
// makes them: in the C or POSIX locale it switches to UTF-8 (locale
// coercion, UTF-8 mode), so that a message with letters beyond ASCII still
// prints after the wait instead of failing at the last line. PYTHONUTF8,
// PYTHONCOERCECLOCALE and the like apply as they do there.
void preinitialize() {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

// The status that the pending SystemExit carries, by the interpreter's rule
// for its code: None gives 0, an integer itself, anything else is written to
// standard error and gives 1. Done here rather than in PyErr_Print, which
// prints a traceback and gives 1 instead when PYTHONINSPECT asks for a prompt
// (the program has none), and which ends the process at once, with 120, when
// the shut-down cannot flush the output.
int system_exit_status() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    ref owned_type = ref::steal(type), exception = ref::steal(value), trace = ref::steal(tb);
    ref code = exception && PyExceptionInstance_Check(exception.ptr())
                   ? ref::steal(PyObject_GetAttrString(exception.ptr(), "code"))
                   : ref{};
    if (!code) {
        PyErr_Clear();
        code = ref::borrow(exception);
    }
    if (!code || code.is(Py_None)) return 0;
    if (PyLong_Check(code.ptr())) {
        int status = static_cast<int>(PyLong_AsLong(code.ptr()));
        PyErr_Clear();  // an integer too large ends -1, as the interpreter's rule has it
        return status;
    }
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    if (err && err != Py_None) {
        if (PyFile_WriteObject(code.ptr(), err, Py_PRINT_RAW) < 0) PyErr_Clear();
    } else {
        PyObject_Print(code.ptr(), stderr, Py_PRINT_RAW);
        std::fflush(stderr);
    }
    PySys_WriteStderr("\n");
    return 1;
}

// Reports the exception that ended the run; the status it gives.
int report() noexcept {
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) return system_exit_status();
    PyErr_Print();
    return 1;
}

// Nobody else reads or writes the running program: once it is not dumpable,
// a process of the same user can no longer attach to it, read its memory
// through /proc or write it with process_vm_writev, and no core file is
// written. Done by the program's entry alone (an interpreter that imports
// the module stays as it is), first of all, by our own system call: a
// preload library that replaces prctl() does not reach it.
void keep_to_ourselves() {
#ifdef __linux__
    static_cast<void>(tolvane::raw_syscall(SYS_prctl, PR_SET_DUMPABLE, 0));
#endif
}

ref main_module() {
    ref name = ref::steal(PyUnicode_FromString("__main__"));
    return name ? ref::steal(PyModule_NewObject(name.ptr())) : ref{};
}

// Ends the process with the interpreter's own report when it cannot be
// configured or started.
void require(PyStatus status) {
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

// The interpreter's default configuration, with the program's name and
// command line handed over as they came: the words are not parsed as the
// interpreter's options, and the C streams are left as the program found
// them.
class configuration {
public:
    configuration(int argc, wchar_t** argv) {
        PyConfig_InitPythonConfig(&config_);
        config_.parse_argv = 0;
        config_.configure_c_stdio = 0;
        if (argc == 0 || argv == nullptr) return;
        require(PyConfig_SetString(&config_, &config_.program_name, argv[0]));
        require(PyConfig_SetArgv(&config_, argc, argv));
    }
    ~configuration() { PyConfig_Clear(&config_); }
    configuration(const configuration&) = delete;
    configuration& operator=(const configuration&) = delete;

    PyConfig* get() noexcept { return &config_; }

private:
    PyConfig config_;
};

#ifndef _WIN32
// Whether an entry of the interpreter's search path may give it the
// standard library's `encodings` package: a folder that holds it, or not a
// folder but an archive, which may hold it unopened.
bool may_hold_encodings(const wchar_t* entry) {
    char* path = Py_EncodeLocale(entry, nullptr);
    if (!path) return true;  // not ours to judge: the interpreter reports it
    struct stat info;
    bool found = stat(path, &info) == 0;
    if (found && S_ISDIR(info.st_mode)) {
        std::string package = std::string(path) + "/encodings";
        found = stat(package.c_str(), &info) == 0;
    }
    PyMem_Free(path);
    return found;
}
#endif

// What stops the start when the interpreter's library is not where it looks:
// the reason, for a player who has moved the program out of its package or
// set PYTHONHOME to a folder without the library; null when it is there.
// The interpreter itself would stop with a fatal error and a dump of its
// paths, which say nothing of the cause. The library's first module that
// it imports from its search path is `encodings`; the search path is
// computed here as the start computes it, whose warnings stay the start's
// to print.
const char* missing_library(int argc, wchar_t** argv) {
#ifdef _WIN32
    static_cast<void>(argc), static_cast<void>(argv);
    return nullptr;
#else
    configuration probe(argc, argv);
    probe.get()->pathconfig_warnings = 0;
    require(PyConfig_Read(probe.get()));
    const PyWideStringList& path = probe.get()->module_search_paths;
    for (Py_ssize_t i = 0; i < path.length; ++i)
        if (may_hold_encodings(path.items[i])) return nullptr;
    if (probe.get()->home)
        return "tolvane: PYTHONHOME names a folder without Python's library: unset it\n";
    return "tolvane: cannot find its Python library: the lib/ folder that came with the "
           "program must stay beside its bin/ folder\n";
#endif
}

// Starts the interpreter; false, with the reason on standard error, when its
// library is not where it looks. A failure of any other kind ends the
// process with the interpreter's own report.
bool start(int argc, wchar_t** argv) {
    if (const char* reason = missing_library(argc, argv)) {
        std::fputs(reason, stderr);
        return false;
    }
    // Unlike the python3.10 command, nothing is put before the search path:
    // the working directory and the program's own directory must never
    // shadow the standard library.
    configuration config(argc, argv);
    require(Py_InitializeFromConfig(config.get()));
    return true;
}

int run(int argc, wchar_t** argv) {
    if (!start(argc, argv)) return 1;
    tolvane::module_is_main = 1;
    auto* def = reinterpret_cast<PyModuleDef*>(PyInit_tolvane());

    // A failure here is reported below, as any failure to run the module is.
    ref module = install_stops() < 0 ? ref{} : main_module();
    if (module) PyModule_ExecDef(module.ptr(), def);

    int status = PyErr_Occurred() ? report() : 0;
    module.reset();
    // Shut down on the error path too, so buffered output reaches its file.
    // When it cannot, a status that already says how the run ended (a
    // cheat's 3, a stop's 143) stands; only a run that ended well says 2.
    if (Py_FinalizeEx() < 0 && status == 0) status = 2;
    return status;
}

}  // namespace

#ifdef _WIN32

// The runtime hands over the command line already split into wide words.
int wmain(int argc, wchar_t** argv) {
    preinitialize();
    return run(argc, argv);
}

#else

// Whether the clock linked in takes a witness: the build says so for the
// rehearsal program, whose clock is time.monotonic.
#ifdef TOLVANE_VIRTUAL_CLOCK
constexpr bool takes_witness = false;
#else
constexpr bool takes_witness = true;
#endif

int main(int argc, char** argv) {
    keep_to_ourselves();
    // Before anything of the player's in Python can run: the witness comes
    // from a process that no filter or namespace of a site hook has reached.
    tolvane::witness::serve_if_witness(argc, argv);
    if (takes_witness) {
        if (!tolvane::witness::started_directly()) {
            std::fputs("tolvane: cannot run through the dynamic loader: start the program "
                       "file itself\n", stderr);
            return 1;
        }
        tolvane::witness::start();
    }
    // The words arrive as bytes in the user's locale encoding, which the
    // pre-initialisation sets (LC_CTYPE) and decoding then follows.
    preinitialize();
    tolvane::wide_argv words(argc, argv);
    if (!words.ok()) {
        std::fputs("tolvane: cannot decode the command line\n", stderr);
        return 1;
    }
    return run(words.argc(), words.argv());
}

#endif
