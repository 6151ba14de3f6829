// The shared state's lifetime and the makers.
#include "host/core.h"

namespace tolvane {
namespace {

constexpr int max_forgets = 16;
void (*forgets[max_forgets])() noexcept = {};
int forget_count = 0;
bool at_exit_set = false;

// Runs after Py_FinalizeEx, when the interpreter that the state belongs to
// has ended.
void forget_all() noexcept {
    for (int k = 0; k < forget_count; ++k) forgets[k]();
    forget_count = 0;
    at_exit_set = false;  // the interpreter's exit functions have all run
}

ref hashed(ref text) noexcept {
    if (!text || PyObject_Hash(text.ptr()) == -1) return {};
    return text;
}

}  // namespace

int forget_at_exit(void (*forget)() noexcept) noexcept {
    for (int k = 0; k < forget_count; ++k) {
        if (forgets[k] == forget) return 0;
    }
    if (forget_count == max_forgets || (!at_exit_set && Py_AtExit(forget_all) < 0)) {
        PyErr_SetString(PyExc_RuntimeError, "tolvane: no room for an exit function");
        return -1;
    }
    at_exit_set = true;
    forgets[forget_count++] = forget;
    return 0;
}

ref intern(const char* name) noexcept {
    return hashed(ref::steal(PyUnicode_InternFromString(name)));
}

int make_names(std::span<const name_row> rows) noexcept {
    for (const name_row& row : rows) {
        // The rows' texts are literals: null-terminated after their length.
        ref object = row.form == kind::name
                       ? intern(row.value.data())
                       : hashed(ref::steal(PyUnicode_FromStringAndSize(
                             row.value.data(), static_cast<Py_ssize_t>(row.value.size()))));
        if (!object) return -1;
        *row.slot = std::move(object);
    }
    return 0;
}

ref pack(std::initializer_list<handle> items) noexcept {
    ref tuple = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return {};
    Py_ssize_t k = 0;
    for (handle item : items) PyTuple_SET_ITEM(tuple.ptr(), k++, Py_NewRef(item.ptr()));
    return tuple;
}

}  // namespace tolvane
