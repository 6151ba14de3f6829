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

ref builtin(handle name) noexcept {
    ref value = ref::steal(PyObject_GetAttr(C.builtins.ptr(), name.ptr()));
    if (!value) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    return value;
}

ref global(handle name) noexcept {
    // Private API of 3.10, as the interpreter's own global lookup uses it:
    // names are interned and hashed at initialisation, so the hash that the
    // text object stores is read instead of computed again, and the lookup
    // with a known hash skips hashing altogether.
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name.ptr())->hash;
    PyObject* value = _PyDict_GetItem_KnownHash(C.dict.ptr(), name.ptr(), hash);
    if (value) return ref::borrow(value);
    if (PyErr_Occurred()) return {};
    return builtin(name);
}

ref global_attr(handle name, handle attr) noexcept {
    ref value = global(name);
    return value ? ref::steal(PyObject_GetAttr(value.ptr(), attr.ptr())) : ref{};
}

int bind(handle name, handle value) noexcept {
    return PyDict_SetItem(C.dict.ptr(), name.ptr(), value.ptr());
}

}  // namespace tolvane
