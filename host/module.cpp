// The module definition, its create step and its one-time initialisation.
#include "host/module.h"

#include "cheat/cheat.h"
#include "story/sealed.h"
#include "story/story.h"

#include <initializer_list>
#include <new>
#include <string_view>

namespace tolvane {
namespace {

State& S = state();

// --- The names-and-texts table -------------------------------------------

enum class Kind { name, text };

struct Row {
    ref* slot;
    std::string_view value;
    Kind kind;
};

const Row rows[] = {
    {&S.name.base64, "base64", Kind::name},
    {&S.name.b64decode, "b64decode", Kind::name},
    {&S.name.b64d, "b64d", Kind::name},
    {&S.name.random, "random", Kind::name},
    {&S.name.time, "time", Kind::name},
    {&S.name.sys, "sys", Kind::name},
    {&S.name.ctypes, "ctypes", Kind::name},
    {&S.name.os, "os", Kind::name},
    {&S.name.encrypt, "encrypt", Kind::name},
    {&S.name.on_cheat, "on_cheat", Kind::name},
    {&S.name.check, "check", Kind::name},
    {&S.name.i, "i", Kind::name},
    {&S.name.r, "r", Kind::name},
    {&S.name.randint, "randint", Kind::name},
    {&S.name.sleep, "sleep", Kind::name},
    {&S.name.getpid, "getpid", Kind::name},
    {&S.name.end, "end", Kind::name},
    {&S.name.Random, "Random", Kind::name},
    {&S.name.decode, "decode", Kind::name},
    {&S.name.flag, "flag", Kind::name},
    {&S.name.message, "message", Kind::name},
    {&S.name.key, "key", Kind::name},
    {&S.name.seed, "seed", Kind::name},
    {&S.name.rnd, "rnd", Kind::name},
    {&S.name.n, "n", Kind::name},
    {&S.name.modified, "modified", Kind::name},
    {&S.name.kl, "kl", Kind::name},
    {&S.name.now, "now", Kind::name},
    {&S.name.dunder_name, "__name__", Kind::name},
    {&S.name.dunder_main, "__main__", Kind::name},
    {&S.name.dunder_test, "__test__", Kind::name},
    {&S.name.tolvane, "tolvane", Kind::name},
    {&S.name.print, "print", Kind::name},
    {&S.name.range, "range", Kind::name},
    {&S.name.kernel32, "kernel32", Kind::name},
    {&S.name.user32, "user32", Kind::name},
    {&S.name.windll, "windll", Kind::name},
    {&S.name.IsDebuggerPresent, "IsDebuggerPresent", Kind::name},
    {&S.name.MessageBoxW, "MessageBoxW", Kind::name},
    {&S.name.monotonic, "monotonic", Kind::name},
    {&S.text.file, "tolvane", Kind::text},
    {&S.text.banner, "--- Infinite tolvane[windows, no tweaks]    | Level 2 ---", Kind::text},
    {&S.text.scan_start, "Scanning for malicious attempts ...", Kind::text},
    {&S.text.scan_done, "Scanning done and Real time protection is turned on!", Kind::text},
    {&S.text.story,
     "This is the story which happens every morning in the life of an engineer...", Kind::text},
    {&S.text.pid, "My process id: ", Kind::text},
    {&S.text.alarm_prefix, "[Alarm rings...] I will wake up after ", Kind::text},
    {&S.text.alarm_suffix, " second(s)", Kind::text},
    {&S.text.cr, "\r", Kind::text},
    {&S.text.newline, "\n", Kind::text},
    {&S.text.ciphertext, sealed::ciphertext, Kind::text},
    {&S.text.key, sealed::key, Kind::text},
    {&S.text.cheat, "Cheat detected! The alarm will not ring for cheaters.", Kind::text},
    {&S.text.cheat_caption, "tolvane", Kind::text},
};

int make_names_and_texts() noexcept {
    for (const Row& row : rows) {
        *row.slot = ref::steal(
            row.kind == Kind::name
                ? PyUnicode_InternFromString(row.value.data())
                : PyUnicode_FromStringAndSize(row.value.data(),
                                              static_cast<Py_ssize_t>(row.value.size())));
        if (!*row.slot || PyObject_Hash(row.slot->ptr()) == -1) return -1;
    }
    return 0;
}

// --- Constants ------------------------------------------------------------

int make_numbers() noexcept {
    S.zero = ref::steal(PyLong_FromLong(0));
    S.one = ref::steal(PyLong_FromLong(1));
    S.ten = ref::steal(PyLong_FromLong(10));
    S.seed = ref::steal(PyLong_FromString(sealed::seed, nullptr, 0));
    S.three = ref::steal(PyLong_FromLong(3));
    S.startup_sleep = ref::steal(PyFloat_FromDouble(0.2));
    return S.zero && S.one && S.ten && S.seed && S.three && S.startup_sleep ? 0 : -1;
}

ref pack(std::initializer_list<handle> items) noexcept {
    ref tuple = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return {};
    Py_ssize_t k = 0;
    for (handle item : items) PyTuple_SET_ITEM(tuple.ptr(), k++, ref::borrow(item).release());
    return tuple;
}

int make_tuples() noexcept {
    S.startup_sleep_args = pack({S.startup_sleep});
    S.banner_args = pack({S.text.banner});
    S.scan_start_args = pack({S.text.scan_start});
    S.scan_done_args = pack({S.text.scan_done});
    S.story_args = pack({S.text.story});
    S.draw_args = pack({S.one, S.ten});
    S.cheat_box_args = pack({Py_None, S.text.cheat, S.text.cheat_caption, S.zero});
    S.reveal_args = pack({S.text.ciphertext, S.text.key, S.seed});
    S.alarm_kwnames = pack({S.name.end});
    return S.startup_sleep_args && S.banner_args && S.scan_start_args && S.scan_done_args &&
                   S.story_args && S.draw_args && S.cheat_box_args && S.reveal_args &&
                   S.alarm_kwnames
               ? 0
               : -1;
}

ref make_code(handle name, int argcount, std::initializer_list<handle> locals,
              int firstline) noexcept {
    ref varnames = pack(locals);
    if (!varnames) return {};
    const int optimized_newlocals = CO_OPTIMIZED | CO_NEWLOCALS;
    return ref::steal(reinterpret_cast<PyObject*>(PyCode_New(
        argcount, 0, static_cast<int>(locals.size()), 0, optimized_newlocals,
        S.empty_bytes.ptr(), S.empty_tuple.ptr(), S.empty_tuple.ptr(), varnames.ptr(),
        S.empty_tuple.ptr(), S.empty_tuple.ptr(), S.text.file.ptr(), name.ptr(), firstline,
        S.empty_bytes.ptr())));
}

int make_code_objects() noexcept {
    const Names& N = S.name;
    S.encrypt_code = make_code(
        N.encrypt, 3, {N.message, N.key, N.seed, N.rnd, N.n, N.modified, N.kl, N.i}, 9);
    S.on_cheat_code = make_code(N.on_cheat, 0, {}, 35);
    S.check_code = make_code(N.check, 0, {N.now}, 39);
    return S.encrypt_code && S.on_cheat_code && S.check_code ? 0 : -1;
}

// --- Interpreter lifetime -----------------------------------------------

// Runs after Py_FinalizeEx, when the interpreter that the state belongs to
// has ended: its objects must not be touched again, so the state sets them
// aside (no release) and starts again from nothing. An interpreter started
// later in the same process (an embedding host) then gets a fresh module
// instead of the dead one.
void forget_state() noexcept {
    // Kept where it stays reachable, so that memory checkers do not count
    // the old interpreter's leftovers as lost.
    State* gone = new (std::nothrow) State(std::move(S));
    for (auto& entry : S.traceback_code) (void)entry.second.release();
    S.traceback_code.clear();
    new (&S) State;  // whatever was left is dropped, not released
    S.forgotten = gone;
}

int drop_at_exit() noexcept {
    if (S.dropped_at_exit) return 0;
    if (Py_AtExit(forget_state) < 0) {
        PyErr_SetString(PyExc_RuntimeError, "tolvane: no room for an exit function");
        return -1;
    }
    S.dropped_at_exit = true;
    return 0;
}

// --- Execution step -------------------------------------------------------

int reenter(PyObject* module) noexcept {
    if (S.module.is(module)) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'tolvane' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
}

int make_empties() noexcept {
    S.empty_tuple = ref::steal(PyTuple_New(0));
    S.empty_bytes = ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    S.empty_text = ref::steal(PyUnicode_FromStringAndSize(nullptr, 0));
    if (!S.empty_tuple || !S.empty_bytes || !S.empty_text) return -1;
    return ready_function_type();
}

int adopt(PyObject* module) noexcept {
    if (drop_at_exit() < 0) return -1;
    S.module = ref::borrow(module);
    S.dict = ref::borrow(PyModule_GetDict(module));
    return S.dict ? 0 : -1;
}

int fetch_builtins_module() noexcept {
    S.builtins = ref::borrow(PyImport_AddModule("builtins"));
    if (!S.builtins) return -1;
    return PyObject_SetAttrString(S.module.ptr(), "__builtins__", S.builtins.ptr());
}

int name_as_main() noexcept {
    if (!module_is_main) return 0;
    return PyObject_SetAttr(S.module.ptr(), S.name.dunder_name.ptr(), S.name.dunder_main.ptr());
}

// Registers the module under "tolvane" unless something already holds it.
int register_module() noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "tolvane")) return 0;
    return PyDict_SetItemString(modules, "tolvane", S.module.ptr());
}

int fetch_builtins() noexcept {
    S.print = builtin(S.name.print);
    if (!S.print) return -1;
    return builtin(S.name.range) ? 0 : -1;
}

int bind_test() noexcept {
    ref test = ref::steal(PyDict_New());
    if (!test) return -1;
    return bind(S.name.dunder_test, test);
}

// Ends a failed execution step: names the failing line in the traceback and
// drops the module, so that a later execution step starts afresh.
int fail(int line) noexcept {
    if (S.module) {
        if (S.dict) add_traceback("init tolvane", line);
        S.module.reset();
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "init tolvane");
    }
    return -1;
}

int initialise(PyObject* module) noexcept {
    if (test_version(runtime_version()) < 0 || make_empties() < 0) return fail(0);
    if (adopt(module) < 0 || fetch_builtins_module() < 0) return fail(1);
    if (make_names_and_texts() < 0 || make_numbers() < 0) return fail(1);
    if (name_as_main() < 0 || register_module() < 0 || fetch_builtins() < 0) return fail(1);
    if (make_code_objects() < 0 || make_tuples() < 0) return fail(1);
    return 0;
}

int exec_module(PyObject* module) noexcept {
    if (S.module) return reenter(module);
    if (initialise(module) < 0) return -1;
    if (failure stop = run_top_level()) return fail(stop.line());
    if (bind_test() < 0) return fail(1);
    return 0;
}

// --- Create step ----------------------------------------------------------

// Only the interpreter that first loads the module may hold it.
int test_interpreter() noexcept {
    std::int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (S.interpreter_id == -1) {
        if (id == -1 || drop_at_exit() < 0) return -1;
        S.interpreter_id = id;
    } else if (S.interpreter_id != id) {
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
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (value.is(Py_None) && !keep_none) return 0;
    return PyDict_SetItemString(dict, to, value.ptr());
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    if (test_interpreter() < 0) return nullptr;
    if (S.module) return ref::borrow(S.module).release();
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
    return module.release();
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "tolvane", nullptr, 0, no_methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

int prepare_module(PyObject* module) noexcept {
    if (S.module) return reenter(module);
    return initialise(module);
}

}  // namespace tolvane

PyMODINIT_FUNC PyInit_tolvane(void) noexcept {
    return PyModuleDef_Init(&tolvane::definition);
}
