// Import and name lookup, shared by all of the module's code.
#include "host/core.h"

namespace tolvane {
namespace {

const core_state& C = core();

}  // namespace

ref import(handle name, handle fromlist) noexcept {
    ref list = fromlist ? ref::borrow(fromlist) : ref::steal(PyList_New(0));
    if (!list) return {};
    ref locals = ref::steal(PyDict_New());
    if (!locals) return {};
    PyObject* globals = PyModule_GetDict(C.module.ptr());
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

namespace {

// The innermost module function's globals on this thread; null at the
// module's top level.
thread_local PyObject* running_globals = nullptr;

PyObject* module_globals() noexcept {
    return running_globals ? running_globals : C.dict.ptr();
}

// Private API of 3.10, as the interpreter's own global lookup uses it:
// names are interned and hashed at initialisation, so the hash that the
// text object stores is read instead of computed again, and the lookup
// with a known hash skips hashing altogether.
PyObject* lookup(PyObject* dict, handle name) noexcept {
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name.ptr())->hash;
    return _PyDict_GetItem_KnownHash(dict, name.ptr(), hash);
}

}  // namespace

globals_scope::globals_scope(handle globals) noexcept
    : globals_(ref::borrow(globals)), outer_(running_globals) {
    running_globals = globals_.ptr();
}

globals_scope::~globals_scope() {
    running_globals = outer_;
}

// The built-ins' dictionary, as the interpreter's global lookup reads it: a
// __getattr__ of the builtins module answers for no name.
ref builtin(handle name) noexcept {
    PyObject* dict = PyModule_GetDict(C.builtins.ptr());
    PyObject* value = dict ? lookup(dict, name) : nullptr;
    if (value) return ref::borrow(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    return {};
}

ref global(handle name) noexcept {
    PyObject* value = lookup(module_globals(), name);
    if (value) return ref::borrow(value);
    if (PyErr_Occurred()) return {};
    return builtin(name);
}

ref global_attr(handle name, handle attr) noexcept {
    ref value = global(name);
    return value ? ref::steal(PyObject_GetAttr(value.ptr(), attr.ptr())) : ref{};
}

int bind(handle name, handle value) noexcept {
    return PyDict_SetItem(module_globals(), name.ptr(), value.ptr());
}

}  // namespace tolvane
