// The module definition, its create step and its execution step.
#include "host/module.h"

#include "host/core.h"
#include "host/function.h"
#include "host/version.h"

namespace tolvane {

int module_is_main = 0;

namespace {

core_state& C = core();

// Failures of the initialisation and of the closing step report the
// module's first line.
constexpr int first_line = 1;

// The shared part of the names-and-texts table; each part has its own.
const name_row rows[] = {
    {&C.name.dunder_name, "__name__", kind::name},
    {&C.name.dunder_main, "__main__", kind::name},
    {&C.name.dunder_test, "__test__", kind::name},
    {&C.name.tolvane, "tolvane", kind::name},
    {&C.name.print, "print", kind::name},
    {&C.name.range, "range", kind::name},
    {&C.name.linecache, "linecache", kind::name},
    {&C.file, "tolvane", kind::text},
};

// Calls the given member on each part in top_level.parts order and stops at the first negative
// answer, so later parts make nothing; an empty list of parts answers 0.
int make_each(int (*part::*make)() noexcept) noexcept {
    for (const part* p : top_level.parts) {
        if ((p->*make)() < 0) return -1;
    }
    return 0;
}

// Both adopt and test_interpreter register this; forget_at_exit runs a repeated registration only
// once, so the core slice is set aside a single time when the interpreter ends.
int forget_core_at_exit() noexcept {
    return forget_at_exit(forget<core_state>);
}

// --- Execution step -------------------------------------------------------

int reenter(PyObject* module) noexcept {
    // A second execution with the same module object does nothing; any other module object is
    // refused, because the core state holds only one module.
    if (C.module.is(module)) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'tolvane' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
}

int make_empties() noexcept {
    // The && chain stops at the first failed creation, and the function type is readied only once
    // all three empty values exist.
    bool ok = made(C.empty_tuple, ref::steal(PyTuple_New(0))) &&
              made(C.empty_bytes, ref::steal(PyBytes_FromStringAndSize(nullptr, 0))) &&
              made(C.empty_text, ref::steal(PyUnicode_FromStringAndSize(nullptr, 0)));
    return ok ? ready_function_type() : -1;
}

int adopt(PyObject* module) noexcept {
    // Registered before the module is stored, so the stored references are set aside, not
    // released, once this interpreter ends.
    if (forget_core_at_exit() < 0) return -1;
    C.module = ref::borrow(module);
    C.dict = ref::borrow(PyModule_GetDict(module));
    // An empty C.dict makes fail skip the traceback entry but still drop the module.
    return C.dict ? 0 : -1;
}

int fetch_builtins_module() noexcept {
    C.builtins = ref::borrow(PyImport_AddModule("builtins"));
    if (!C.builtins) return -1;
    // The builtin lookups made later read C.builtins, the same module set here as __builtins__.
    return PyObject_SetAttrString(C.module.ptr(), "__builtins__", C.builtins.ptr());
}

int name_as_main() noexcept {
    if (!module_is_main) return 0;
    // Reads names made by make_names, which is why initialise calls it only after them.
    return PyObject_SetAttr(C.module.ptr(), C.name.dunder_name.ptr(), C.name.dunder_main.ptr());
}

// Registers the module under "tolvane" unless something already holds it.
int register_module() noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    // An existing "tolvane" entry is left in place; only a missing one is filled with this module.
    if (PyDict_GetItemString(modules, "tolvane")) return 0;
    return PyDict_SetItemString(modules, "tolvane", C.module.ptr());
}

int fetch_builtins() noexcept {
    // Only print is kept; range is looked up so that a missing one fails initialisation with
    // NameError.
    C.print = builtin(C.name.print);
    if (!C.print) return -1;
    return builtin(C.name.range) ? 0 : -1;
}

int bind_test() noexcept {
    ref test = ref::steal(PyDict_New());
    if (!test) return -1;
    // The dict holds its own reference; the local one is given back when test leaves scope.
    return bind(C.name.dunder_test, test);
}

// Ends a failed execution step: names the failing line in the traceback and
// drops the module, so that a later execution step starts afresh.
int fail(int line) noexcept {
    if (C.module) {
        if (C.dict) add_traceback("init tolvane", line);
        // Dropping the module makes exec_module's C.module test false, so the next attempt
        // initialises anew instead of re-entering.
        C.module.reset();
    } else if (!PyErr_Occurred()) {
        // Guarantees an exception is pending whenever -1 is returned before any module was stored.
        PyErr_SetString(PyExc_ImportError, "init tolvane");
    }
    return -1;
}

// A failure before the module reference is set (the version test, the
// empty values) adds no traceback entry.
int initialise(PyObject* module) noexcept {
    // The version test runs before anything is made, so a mismatched runtime leaves no state
    // behind.
    if (test_version(runtime_version()) < 0 || make_empties() < 0) return fail(first_line);
    if (adopt(module) < 0 || fetch_builtins_module() < 0) return fail(first_line);
    if (make_names(rows) < 0 || make_each(&part::make_names) < 0) return fail(first_line);
    if (name_as_main() < 0 || register_module() < 0 || fetch_builtins() < 0) {
        return fail(first_line);
    }
    // Constants come last, after every part has made its names and the builtins are fetched.
    if (make_each(&part::make_constants) < 0) return fail(first_line);
    return 0;
}

int exec_module(PyObject* module) noexcept {
    // C.module is set only after a successful initialisation, since fail resets it.
    if (C.module) return reenter(module);
    if (initialise(module) < 0) return -1;
    // The failure carries the line that stopped the top-level sequence, and that line goes into
    // the traceback.
    if (failure stop = top_level.run()) return fail(stop.line());
    if (bind_test() < 0) return fail(first_line);
    return 0;
}

// --- Create step ----------------------------------------------------------

// Only the interpreter that first loads the module may hold it.
int test_interpreter() noexcept {
    std::int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    // The first caller records its interpreter's id; a GetID answer of -1 means an error is
    // already pending.
    if (C.interpreter_id == -1) {
        if (id == -1 || forget_core_at_exit() < 0) return -1;
        C.interpreter_id = id;
    } else if (C.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                        bool keep_none) noexcept {
    ref value = ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        // A missing attribute is skipped quietly; any other error is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // Only __path__ passes false, so a None submodule_search_locations leaves the module without
    // __path__.
    if (value.is(Py_None) && !keep_none) return 0;
    return PyDict_SetItemString(dict, to, value.ptr());
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    if (test_interpreter() < 0) return nullptr;
    // An already executed module is handed back with a new reference; its execution step then
    // takes the reenter path.
    if (C.module) return Py_NewRef(C.module.ptr());
    ref name = ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    ref module = ref::steal(PyModule_NewObject(name.ptr()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.ptr());
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    // Ownership passes to the interpreter.
    return module.release();
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// With an m_size of 0, the module keeps no per-module state; everything lives in the core slice.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "tolvane", nullptr, 0, no_methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Same re-entry rule as exec_module, but it neither runs the top-level sequence nor binds
// __test__.
int prepare_module(PyObject* module) noexcept {
    if (C.module) return reenter(module);
    return initialise(module);
}

}  // namespace tolvane

PyMODINIT_FUNC PyInit_tolvane(void) noexcept {
    // Multi-phase initialisation: the interpreter calls the create slot and then the exec slot.
    return PyModuleDef_Init(&tolvane::definition);
}
