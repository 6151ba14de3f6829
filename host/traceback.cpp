// Traceback entries: the module's failures name the file "tolvane", the
// function and the failing statement's source line.
#include "host/core.h"
#include "host/function.h"

#include <frameobject.h>

#include <new>

namespace tolvane {
namespace {

core_state& C = core();

// The module has no source file, so Python's own line lookup (linecache,
// which the traceback module, logging and test runners read) would quote
// whatever file named "tolvane" it finds in the working directory or on
// sys.path. An entry with no lines and no modification time to check stands
// for the module there until that cache is cleared. Only a linecache that
// is already loaded gets it (whatever formats tracebacks in Python has
// loaded it by then): a failure, a stop or a caught cheat imports nothing.
// Best effort, leaving no error.
void hide_source() noexcept {
    if (!C.file || !C.name.linecache) return;
    ref linecache = ref::steal(PyImport_GetModule(C.name.linecache.ptr()));
    ref cache = linecache ? ref::steal(PyObject_GetAttrString(linecache.ptr(), "cache")) : ref{};
    ref entry = ref::steal(Py_BuildValue("(iO[]O)", 0, Py_None, C.file.ptr()));
    if (!cache || !entry || PyObject_SetItem(cache.ptr(), C.file.ptr(), entry.ptr()) < 0) {
        PyErr_Clear();
    }
}

// Made once per function name and line, then reused.
ref traceback_code(std::string_view function, int line) noexcept {
    auto key = std::make_pair(function, line);
    if (auto it = C.traceback_code.find(key); it != C.traceback_code.end()) {
        return ref::borrow(it->second);
    }
    ref name = ref::steal(
        PyUnicode_FromStringAndSize(function.data(), static_cast<Py_ssize_t>(function.size())));
    ref message = name ? ref::steal(PyUnicode_FromFormat(
                             "%U is native code; its traceback entry only names the line",
                             name.ptr()))
                       : ref{};
    ref code = message ? describe_native(name, line, 0, C.empty_tuple, message) : ref{};
    if (!code) return {};
    hide_source();
    try {
        C.traceback_code.emplace(key, ref::borrow(code));
    } catch (const std::bad_alloc&) {
        // Not cached this time; the entry itself can still be made.
    }
    return code;
}

}  // namespace

// The steps of the interpreter's own traceback helper: set the exception
// aside, find the code object, make a frame at the line, put the exception
// back and record the frame in its traceback.
void add_traceback(std::string_view function, int line) noexcept {
    saved_error error;
    ref code = traceback_code(function, line);
    if (!code) return;  // the new error replaces the one set aside
    auto* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()),
                              C.dict.ptr(), nullptr);
    ref owned = ref::steal(reinterpret_cast<PyObject*>(frame));
    if (!frame) {
        PyErr_Clear();
        error.restore();
        return;
    }
    frame->f_lineno = line;  // 3.10's frame layout (cpython/frameobject.h)
    error.restore();
    PyTraceBack_Here(frame);
}

}  // namespace tolvane
