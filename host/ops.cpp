// Import, name lookup and traceback entries, shared by all of the module's code.
#include "host/module.h"

#include <frameobject.h>

#include <new>

namespace tolvane {

int module_is_main = 0;

State& state() noexcept {
    static State* s = new State;
    return *s;
}

ref import(handle name, handle fromlist) noexcept {
    const State& S = state();
    ref list = fromlist ? ref::borrow(fromlist) : ref::steal(PyList_New(0));
    if (!list) return {};
    ref locals = ref::steal(PyDict_New());
    if (!locals) return {};
    PyObject* globals = PyModule_GetDict(S.module.ptr());
    return ref::steal(
        PyImport_ImportModuleLevelObject(name.ptr(), globals, locals.ptr(), list.ptr(), 0));
}

ref import_from(handle module, handle name) noexcept {
    ref value = ref::steal(PyObject_GetAttr(module.ptr(), name.ptr()));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name.ptr());
    }
    return value;
}

ref builtin(handle name) noexcept {
    ref value = ref::steal(PyObject_GetAttr(state().builtins.ptr(), name.ptr()));
    if (!value) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    return value;
}

ref global(handle name) noexcept {
    // Names are interned and hashed at initialisation, so the hash is cached.
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name.ptr())->hash;
    PyObject* value = _PyDict_GetItem_KnownHash(state().dict.ptr(), name.ptr(), hash);
    if (value) return ref::borrow(value);
    if (PyErr_Occurred()) return {};
    return builtin(name);
}

ref global_attr(handle name, handle attr) noexcept {
    ref value = global(name);
    return value ? ref::steal(PyObject_GetAttr(value.ptr(), attr.ptr())) : ref{};
}

int bind(handle name, handle value) noexcept {
    return PyDict_SetItem(state().dict.ptr(), name.ptr(), value.ptr());
}

namespace {

ref traceback_code(const char* function, int line) noexcept {
    State& S = state();
    auto key = std::make_pair(function, line);
    if (auto it = S.traceback_code.find(key); it != S.traceback_code.end()) {
        return ref::borrow(it->second);
    }
    ref code = ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty("tolvane", function, line)));
    if (!code) return {};
    try {
        S.traceback_code.emplace(key, ref::borrow(code));
    } catch (const std::bad_alloc&) {
        // Not cached this time; the entry itself can still be made.
    }
    return code;
}

}  // namespace

// The steps of the interpreter's own traceback helper: set the exception
// aside, find the code object, make a frame at the line, put the exception
// back and record the frame in its traceback.
void add_traceback(const char* function, int line) noexcept {
    saved_error error;
    ref code = traceback_code(function, line);
    if (!code) return;  // the new error replaces the one set aside
    auto* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()),
                              state().dict.ptr(), nullptr);
    ref owned = ref::steal(reinterpret_cast<PyObject*>(frame));
    if (!frame) {
        PyErr_Clear();
        error.restore();
        return;
    }
    frame->f_lineno = line;
    error.restore();
    PyTraceBack_Here(frame);
}

}  // namespace tolvane
