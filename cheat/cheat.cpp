// Cheat detection.
#include "cheat/cheat.h"

#include "host/module.h"

namespace tolvane {
namespace {

PyObject* on_cheat(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

PyObject* check(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }

}  // namespace

PyMethodDef on_cheat_def = {"on_cheat", on_cheat, METH_NOARGS, nullptr};
PyMethodDef check_def = {"check", check, METH_NOARGS, nullptr};

int bind_libraries() noexcept { return 0; }

int startup_test() noexcept { return 0; }

}  // namespace tolvane
