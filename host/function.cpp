// The type of the module's function objects: a C function that also carries
// a qualified name, a module name, its globals and a code object, so that it
// introspects like a function written in Python.
#include "host/module.h"

#include <structmember.h>

#include <cstddef>

namespace tolvane {
namespace {

struct Function {
    PyObject_HEAD
    PyMethodDef* def;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* code;
    PyObject* weakrefs;  // the weak references to this function, or null
    vectorcallfunc vectorcall;
};

Function* as_function(PyObject* self) noexcept { return reinterpret_cast<Function*>(self); }

PyObject* call_noargs(Function* f, Py_ssize_t nargs, bool keywords) noexcept {
    if (keywords) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", f->def->ml_name);
        return nullptr;
    }
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", f->def->ml_name,
                     nargs);
        return nullptr;
    }
    return f->def->ml_meth(nullptr, nullptr);
}

// Fast path for the functions that take no arguments: check() runs every cycle.
// Vectorcall skips the interpreter's depth check, so it is made here: a
// function rebound to call itself (time.monotonic = check) raises
// RecursionError instead of overflowing the C stack.
PyObject* vectorcall_noargs(PyObject* self, PyObject* const*, size_t nargsf,
                            PyObject* kwnames) noexcept {
    bool keywords = kwnames && PyTuple_GET_SIZE(kwnames) != 0;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = call_noargs(as_function(self), PyVectorcall_NARGS(nargsf), keywords);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    Function* f = as_function(self);
    if (f->def->ml_flags & METH_NOARGS) {
        return call_noargs(f, PyTuple_GET_SIZE(args), kwargs && PyDict_GET_SIZE(kwargs) != 0);
    }
    auto meth = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(f->def->ml_meth));
    return meth(nullptr, args, kwargs);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function* f = as_function(self);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    return 0;
}

int clear(PyObject* self) noexcept {
    Function* f = as_function(self);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    return 0;
}

void dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    PyObject_GC_Del(self);
}

PyObject* repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %s>", as_function(self)->def->ml_name);
}

PyObject* get_name(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(as_function(self)->def->ml_name);
}

// No documentation, no defaults, no closure: each answers None, as a Python
// function without them does (inspect.signature relies on the defaults).
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject function_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // static: never freed
    t.tp_name = "tolvane.function";
    t.tp_basicsize = sizeof(Function);
    t.tp_dealloc = dealloc;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_repr = repr;
    t.tp_call = call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_members = members;
    t.tp_getset = getset;
    t.tp_weaklistoffset = offsetof(Function, weakrefs);
    return t;
}();

}  // namespace

int ready_function_type() noexcept {
    return PyType_Ready(&function_type);
}

ref make_function(PyMethodDef* def, handle qualname, handle module_name, handle globals,
                  handle code) noexcept {
    Function* f = PyObject_GC_New(Function, &function_type);
    if (!f) return {};
    f->def = def;
    f->qualname = ref::borrow(qualname).release();
    f->module = ref::borrow(module_name).release();
    f->globals = ref::borrow(globals).release();
    f->code = ref::borrow(code).release();
    f->weakrefs = nullptr;
    f->vectorcall = (def->ml_flags & METH_NOARGS) ? vectorcall_noargs : nullptr;
    PyObject_GC_Track(f);
    return ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace tolvane
