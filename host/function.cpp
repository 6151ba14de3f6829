// The type of the module's function objects: a C function that also carries
// a qualified name, a module name, its globals and a code object, so that it
// introspects like a function written in Python, and binds its arguments by
// the code object's parameter names as a Python function would.
#include "host/function.h"

#include "host/core.h"

#include <opcode.h>
#include <structmember.h>

#include <cstddef>

namespace tolvane {
namespace {

const core_state& C = core();

struct function {
    PyObject_HEAD
    const function_spec* spec;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* code;
    PyObject* weakrefs;  // the weak references to this function, or null
    vectorcallfunc vectorcall;
};

function* as_function(PyObject* self) noexcept { return reinterpret_cast<function*>(self); }

const char* name_of(const function* f) noexcept { return f->spec->def.ml_name; }

PyObject* call_noargs(function* f, Py_ssize_t nargs, bool keywords) noexcept {
    if (keywords) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name_of(f));
        return nullptr;
    }
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name_of(f),
                     nargs);
        return nullptr;
    }
    globals_scope own_globals(f->globals);
    return f->spec->def.ml_meth(nullptr, nullptr);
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

// --- Binding by the code object's parameters --------------------------------

PyCodeObject* code_of(const function* f) noexcept {
    return reinterpret_cast<PyCodeObject*>(f->code);
}

PyObject* parameter(const function* f, Py_ssize_t p) noexcept {
    return PyTuple_GET_ITEM(code_of(f)->co_varnames, p);
}

ref wrong_count(const function* f, Py_ssize_t given) noexcept {
    Py_ssize_t expected = code_of(f)->co_argcount;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 name_of(f), "exactly", expected, expected == 1 ? "" : "s", given);
    return {};
}

// Position of the parameter named `keyword`, or -1 when none has that name.
Py_ssize_t parameter_index(const function* f, PyObject* keyword) noexcept {
    for (Py_ssize_t p = 0; p < code_of(f)->co_argcount; ++p) {
        if (PyUnicode_Compare(keyword, parameter(f, p)) == 0) return p;
    }
    return -1;
}

// Checks the keywords that were not taken for parameters missing by position.
int check_extra_keywords(const function* f, PyObject* kwargs, Py_ssize_t nargs) noexcept {
    Py_ssize_t pos = 0;
    PyObject *keyword, *value;
    while (PyDict_Next(kwargs, &pos, &keyword, &value)) {
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name_of(f));
            return -1;
        }
        Py_ssize_t p = parameter_index(f, keyword);
        if (p >= nargs) continue;  // a parameter bound from this very entry
        PyErr_Format(PyExc_TypeError,
                     p >= 0 ? "%s() got multiple values for keyword argument '%U'"
                            : "%s() got an unexpected keyword argument '%U'",
                     name_of(f), keyword);
        return -1;
    }
    return 0;
}

// The parameters' values in order, as a tuple that owns them: a C caller's
// keyword dictionary may be emptied by a rebound global while the call
// still uses its values. Without keywords that is the argument tuple itself.
ref bind_arguments(const function* f, PyObject* args, PyObject* kwargs) noexcept {
    Py_ssize_t count = code_of(f)->co_argcount;
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    bool keywords = kwargs && PyDict_GET_SIZE(kwargs) != 0;
    if (keywords ? nargs > count : nargs != count) return wrong_count(f, nargs);
    if (!keywords) return ref::borrow(args);
    ref bound = ref::steal(PyTuple_New(count));
    if (!bound) return {};
    for (Py_ssize_t p = 0; p < nargs; ++p) {
        PyTuple_SET_ITEM(bound.ptr(), p, Py_NewRef(PyTuple_GET_ITEM(args, p)));
    }
    // The missing ones in order: the first one not given is reported.
    for (Py_ssize_t p = nargs; p < count; ++p) {
        PyObject* value = PyDict_GetItemWithError(kwargs, parameter(f, p));
        if (!value) return PyErr_Occurred() ? ref{} : wrong_count(f, p);
        PyTuple_SET_ITEM(bound.ptr(), p, Py_NewRef(value));
    }
    if (PyDict_GET_SIZE(kwargs) > count - nargs && check_extra_keywords(f, kwargs, nargs) < 0) {
        return {};
    }
    return bound;
}

PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    function* f = as_function(self);
    if (f->spec->def.ml_flags & METH_NOARGS) {
        return call_noargs(f, PyTuple_GET_SIZE(args), kwargs && PyDict_GET_SIZE(kwargs) != 0);
    }
    ref bound = bind_arguments(f, args, kwargs);
    if (!bound) return f->spec->fail(f->spec->first_line);
    auto meth = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)()>(f->spec->def.ml_meth));
    globals_scope own_globals(f->globals);
    return meth(nullptr, bound.ptr(), nullptr);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    function* f = as_function(self);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    return 0;
}

int clear(PyObject* self) noexcept {
    function* f = as_function(self);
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
    return PyUnicode_FromFormat("<function %s>", name_of(as_function(self)));
}

PyObject* get_name(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(name_of(as_function(self)));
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
    {"__qualname__", T_OBJECT, offsetof(function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(function, module), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(function, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(function, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject function_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // static: never freed
    t.tp_name = "tolvane.function";
    t.tp_basicsize = sizeof(function);
    t.tp_dealloc = dealloc;
    t.tp_vectorcall_offset = offsetof(function, vectorcall);
    t.tp_repr = repr;
    t.tp_call = call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_members = members;
    t.tp_getset = getset;
    t.tp_weaklistoffset = offsetof(function, weakrefs);
    return t;
}();

// --- Code objects ---------------------------------------------------------

// The body of every code object. The work is native and runs only through
// the function object; run on its own (exec, types.FunctionType) the code
// raises NotImplementedError(message) rather than run nothing, which the
// interpreter cannot do: it would read past the end of empty bytecode.
constexpr unsigned char body_code[] = {LOAD_CONST, 0, LOAD_CONST,    1,
                                       CALL_FUNCTION, 1, RAISE_VARARGS, 1};
constexpr int body_stack = 2;
// 3.10's line table, pairs of (bytecode bytes, line delta): the whole body
// at the function's first line, where tracebacks show it.
constexpr unsigned char body_lines[] = {sizeof body_code, 0};

template <std::size_t N>
ref bytes_of(const unsigned char (&data)[N]) noexcept {
    return ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), N));
}

// The parameters, then the other local variables, as interned names.
ref varnames_of(const function_spec& spec) noexcept {
    auto count = static_cast<Py_ssize_t>(spec.parameters.size() + spec.locals.size());
    ref varnames = ref::steal(PyTuple_New(count));
    if (!varnames) return {};
    Py_ssize_t k = 0;
    for (auto names : {spec.parameters, spec.locals}) {
        for (const char* local : names) {
            ref interned = intern(local);
            if (!interned) return {};
            PyTuple_SET_ITEM(varnames.ptr(), k++, interned.release());
        }
    }
    return varnames;
}

}  // namespace

PyObject* function_spec::fail(int line) const noexcept {
    add_traceback(traceback_name, line);
    return nullptr;
}

int ready_function_type() noexcept {
    return PyType_Ready(&function_type);
}

ref describe_native(handle name, int first_line, int argcount, handle varnames,
                    handle message) noexcept {
    ref constants = pack({PyExc_NotImplementedError, message});
    ref body = constants ? bytes_of(body_code) : ref{};
    ref lines = body ? bytes_of(body_lines) : ref{};
    if (!lines) return {};
    const int optimized_newlocals = CO_OPTIMIZED | CO_NEWLOCALS;
    return ref::steal(reinterpret_cast<PyObject*>(PyCode_New(
        argcount, 0, static_cast<int>(PyTuple_GET_SIZE(varnames.ptr())), body_stack,
        optimized_newlocals, body.ptr(), constants.ptr(), C.empty_tuple.ptr(), varnames.ptr(),
        C.empty_tuple.ptr(), C.empty_tuple.ptr(), C.file.ptr(), name.ptr(), first_line,
        lines.ptr())));
}

ref make_code(const function_spec& spec) noexcept {
    ref name = intern(spec.def.ml_name);
    ref varnames = name ? varnames_of(spec) : ref{};
    ref message = varnames ? ref::steal(PyUnicode_FromFormat(
                                 "%s is native code; its __code__ only describes it",
                                 spec.traceback_name))
                           : ref{};
    if (!message) return {};
    return describe_native(name, spec.first_line, static_cast<int>(spec.parameters.size()),
                           varnames, message);
}

ref make_function(const function_spec& spec, handle code) noexcept {
    function* f = PyObject_GC_New(function, &function_type);
    if (!f) return {};
    f->spec = &spec;
    f->qualname = Py_NewRef(reinterpret_cast<PyCodeObject*>(code.ptr())->co_name);
    f->module = Py_NewRef(C.name.tolvane.ptr());
    f->globals = Py_NewRef(C.dict.ptr());
    f->code = Py_NewRef(code.ptr());
    f->weakrefs = nullptr;
    f->vectorcall = (spec.def.ml_flags & METH_NOARGS) ? vectorcall_noargs : nullptr;
    PyObject_GC_Track(f);
    return ref::steal(reinterpret_cast<PyObject*>(f));
}

int define(const function_spec& spec, handle code) noexcept {
    ref function = make_function(spec, code);
    if (!function) return -1;
    return bind(reinterpret_cast<PyCodeObject*>(code.ptr())->co_name, function);
}

}  // namespace tolvane
