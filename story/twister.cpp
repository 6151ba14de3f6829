// The Mersenne Twister MT19937, the draw of random.Random.randint on it, and
// the test that a generator is the standard library's own, untouched.
#include "story/twister.h"

#include "host/state.h"

#include <bit>
#include <utility>

namespace tolvane {
namespace {

constexpr int shift = 397;
constexpr std::uint32_t matrix = 0x9908b0dfu;
constexpr std::uint32_t upper = 0x80000000u;
constexpr std::uint32_t lower = 0x7fffffffu;

}  // namespace

// --- The generator ----------------------------------------------------------

int twister::load(handle state) noexcept {
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != words + 1) {
        PyErr_SetString(PyExc_ValueError, "generator state must be a tuple of 625 integers");
        return -1;
    }
    for (int w = 0; w < words; ++w) {
        unsigned long v = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(state.ptr(), w));
        if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
        if (v > 0xffffffffu) {
            PyErr_SetString(PyExc_OverflowError, "generator state word exceeds 32 bits");
            return -1;
        }
        mt_[w] = static_cast<std::uint32_t>(v);
    }
    long index = PyLong_AsLong(PyTuple_GET_ITEM(state.ptr(), words));
    if (index == -1 && PyErr_Occurred()) return -1;
    if (index < 0 || index > words) {
        PyErr_SetString(PyExc_ValueError, "generator state index out of range");
        return -1;
    }
    index_ = static_cast<int>(index);
    return 0;
}

ref twister::save() const noexcept {
    ref state = ref::steal(PyTuple_New(words + 1));
    if (!state) return {};
    for (int w = 0; w <= words; ++w) {
        PyObject* v = w < words ? PyLong_FromUnsignedLong(mt_[w]) : PyLong_FromLong(index_);
        if (!v) return {};
        PyTuple_SET_ITEM(state.ptr(), w, v);
    }
    return state;
}

// The next 624 words, all at once.
void twister::twist() noexcept {
    for (int w = 0; w < words; ++w) {
        std::uint32_t y = (mt_[w] & upper) | (mt_[(w + 1) % words] & lower);
        mt_[w] = mt_[(w + shift) % words] ^ (y >> 1) ^ ((y & 1u) ? matrix : 0u);
    }
    index_ = 0;
}

std::uint32_t twister::next() noexcept {
    if (index_ >= words) twist();
    std::uint32_t y = mt_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

// One word per 32 bits, least significant first; of the last word only its
// top bits are kept.
std::uint64_t twister::bits(int k) noexcept {
    if (k <= 0) return 0;
    if (k <= 32) return next() >> (32 - k);
    std::uint64_t low = next();
    std::uint64_t high = next() >> (64 - k);
    return low | (high << 32);
}

// k = n.bit_length() bits at a time (not those of n - 1: n may be 1), drawn
// again until below n.
std::uint64_t twister::below(std::uint64_t n) noexcept {
    int k = std::bit_width(n);
    std::uint64_t r = bits(k);
    while (r >= n) r = bits(k);
    return r;
}

namespace {

// --- The stock generator ----------------------------------------------------
//
// rnd.randint(0, n - 1) is the native draw only if every step on its way is
// the standard library's: randint -> randrange (which calls random._index on
// its arguments and reads its own defaults) -> _randbelow, which is
// _randbelow_with_getrandbits -> getrandbits of the C generator. So:
//  - rnd's type is exactly random.Random, the very object encrypt called;
//  - that type looks attributes up the generic way, its MRO is exactly
//    (random.Random, _random.Random, object), the functions in its
//    dictionary are the stdlib's with their own code and defaults, it has no
//    getrandbits of its own, and _random.Random's getrandbits is its own;
//  - rnd's own dictionary shadows none of the names (functions are non-data
//    descriptors, so an instance entry would win).
// All of it is read with no Python code running, so that nothing can change
// between the checks and the native draws.
// "The stdlib's" is pinned the first time the loaded modules `random` and
// `_random` look untouched (functions of random's own namespace, method
// descriptors of the C type) and kept for the interpreter, like the module
// state: when the interpreter ends it is forgotten with the rest, and the
// next interpreter pins its own.

struct pinned_function {
    const char* name;
    ref key, fn, code, defaults;
};

struct stock {
    ref type, base;  // random.Random, _random.Random
    pinned_function functions[3] = {{"randint", {}, {}, {}, {}},
                             {"randrange", {}, {}, {}, {}},
                             {"_randbelow_with_getrandbits", {}, {}, {}, {}}};
    ref randbelow_key, getrandbits_key, index_key;
    ref getrandbits, getstate, setstate;  // the C type's own method descriptors
    ref index;                            // random._index, which randrange calls
};

PyTypeObject* as_type(handle h) noexcept { return reinterpret_cast<PyTypeObject*>(h.ptr()); }

// The item of a type's own dictionary, borrowed; null when absent.
PyObject* own(handle type, handle key) noexcept {
    return PyDict_GetItemWithError(as_type(type)->tp_dict, key.ptr());
}

bool plain_lineage(const stock& s) noexcept {
    PyTypeObject* t = as_type(s.type);
    PyObject* mro = t->tp_mro;
    return t->tp_getattro == PyObject_GenericGetAttr && mro && PyTuple_GET_SIZE(mro) == 3 &&
           PyTuple_GET_ITEM(mro, 0) == s.type.ptr() && PyTuple_GET_ITEM(mro, 1) == s.base.ptr() &&
           PyTuple_GET_ITEM(mro, 2) == reinterpret_cast<PyObject*>(&PyBaseObject_Type);
}

// Pins a function of random.Random: a plain function of random's namespace,
// under its own name.
bool pin_function(stock& s, PyObject* globals, pinned_function& f) noexcept {
    f.key = ref::steal(PyUnicode_InternFromString(f.name));
    if (!f.key) return false;
    PyObject* fn = own(s.type, f.key);
    if (!fn || !Py_IS_TYPE(fn, &PyFunction_Type) || PyFunction_GET_GLOBALS(fn) != globals) {
        return false;
    }
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn));
    if (PyUnicode_CompareWithASCIIString(code->co_name, f.name) != 0) return false;
    f.fn = ref::borrow(fn);
    f.code = ref::borrow(PyFunction_GET_CODE(fn));
    f.defaults = ref::borrow(PyFunction_GET_DEFAULTS(fn));
    return true;
}

// Pins a method of _random.Random: the C type's own descriptor.
ref pin_method(const stock& s, const char* name) noexcept {
    ref key = ref::steal(PyUnicode_InternFromString(name));
    if (!key) return {};
    PyObject* m = own(s.base, key);
    if (!m || !Py_IS_TYPE(m, &PyMethodDescr_Type) || PyDescr_TYPE(m) != as_type(s.base)) {
        return {};
    }
    return ref::borrow(m);
}

ref loaded(const char* module) noexcept {
    ref name = ref::steal(PyUnicode_FromString(module));
    if (!name) return {};
    return ref::steal(PyImport_GetModule(name.ptr()));  // no import of its own
}

bool pin_types(stock& s, handle random) noexcept {
    ref base_module = loaded("_random");
    if (!base_module) return false;
    s.type = ref::steal(PyObject_GetAttrString(random.ptr(), "Random"));
    s.base = ref::steal(PyObject_GetAttrString(base_module.ptr(), "Random"));
    return s.type && s.base && PyType_Check(s.type.ptr()) && PyType_Check(s.base.ptr()) &&
           plain_lineage(s);
}

bool pin(stock& s) noexcept {
    ref random = loaded("random");
    if (!random || !PyModule_Check(random.ptr()) || !pin_types(s, random)) return false;
    PyObject* globals = PyModule_GetDict(random.ptr());
    for (pinned_function& f : s.functions) {
        if (!pin_function(s, globals, f)) return false;
    }
    s.randbelow_key = ref::steal(PyUnicode_InternFromString("_randbelow"));
    s.getrandbits_key = ref::steal(PyUnicode_InternFromString("getrandbits"));
    s.index_key = ref::steal(PyUnicode_InternFromString("_index"));
    if (!s.randbelow_key || !s.getrandbits_key || !s.index_key) return false;
    s.index = ref::borrow(PyDict_GetItemWithError(globals, s.index_key.ptr()));
    if (!s.index || !PyCFunction_Check(s.index.ptr())) return false;
    s.getrandbits = pin_method(s, "getrandbits");
    s.getstate = pin_method(s, "getstate");
    s.setstate = pin_method(s, "setstate");
    return s.getrandbits && s.getstate && s.setstate;
}

struct pinned_stock {
    bool pinned = false;
    stock generator;
};

pinned_stock& P = slice<pinned_stock>();

// The pinned stock generator, or null while the modules do not look
// untouched (or are not loaded).
const stock* stock_now() noexcept {
    if (P.pinned) return &P.generator;
    stock fresh;
    saved_error outer;  // a failed pin is only a reason to draw as usual
    bool ok = pin(fresh) && forget_at_exit(forget<pinned_stock>) == 0;
    PyErr_Clear();
    outer.restore();
    if (!ok) return nullptr;
    P.generator = std::move(fresh);
    P.pinned = true;
    return &P.generator;
}

// True when every key of `dict` is an exact str. Looking an exact str up in
// such a dictionary compares strings only; with any other key there, the
// lookup may call that key's __eq__, which can run Python code that
// rebinds what is being checked while it is checked.
bool exact_str_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// The class as pinned: same functions with the same code and defaults, the
// C type's getrandbits not overridden, random._index the same. Decided with
// no Python code running: only dictionaries with exact str keys are read.
bool untouched(const stock& s) noexcept {
    if (!plain_lineage(s)) return false;
    PyObject* randrange_globals = PyFunction_GET_GLOBALS(s.functions[1].fn.ptr());
    if (!exact_str_keys(as_type(s.type)->tp_dict) || !exact_str_keys(as_type(s.base)->tp_dict) ||
        !exact_str_keys(randrange_globals)) {
        return false;
    }
    for (const pinned_function& f : s.functions) {
        PyObject* fn = own(s.type, f.key);
        if (fn != f.fn.ptr() || PyFunction_GET_CODE(fn) != f.code.ptr() ||
            PyFunction_GET_DEFAULTS(fn) != f.defaults.ptr()) {
            return false;
        }
    }
    return own(s.type, s.randbelow_key) == s.functions[2].fn.ptr() &&
           !own(s.type, s.getrandbits_key) && own(s.base, s.getrandbits_key) == s.getrandbits.ptr() &&
           PyDict_GetItemWithError(randrange_globals, s.index_key.ptr()) == s.index.ptr() &&
           !PyErr_Occurred();
}

// 0 when rnd's own dictionary holds any of the names, or a key that is not
// an exact str (see exact_str_keys); 1 when none.
int shadows_nothing(handle rnd, const stock& s) noexcept {
    ref dict = ref::steal(PyObject_GenericGetDict(rnd.ptr(), nullptr));
    if (!dict) return -1;
    if (!exact_str_keys(dict.ptr())) return 0;
    handle keys[] = {s.functions[0].key, s.functions[1].key, s.functions[2].key,
                     s.randbelow_key, s.getrandbits_key};
    for (handle key : keys) {
        if (PyDict_GetItemWithError(dict.ptr(), key.ptr())) return 0;
        if (PyErr_Occurred()) return -1;
    }
    return 1;
}

// The stock generator when rnd provably is one, else null (-1 in `status`
// when an exception is pending).
const stock* stock_of(handle rnd, handle generator_type, int& status) noexcept {
    status = 0;
    const stock* s = stock_now();
    if (!s || !generator_type.is(s->type) || !Py_IS_TYPE(rnd.ptr(), as_type(s->type)) ||
        !untouched(*s)) {
        if (PyErr_Occurred()) status = -1;
        return nullptr;
    }
    status = shadows_nothing(rnd, *s);
    return status == 1 ? s : nullptr;
}


}  // namespace

// The state goes through the C generator's own getstate and setstate (which
// random.Random's wrap): the draws never touch gauss_next, and no Python
// override of either can see or bend the native run.
int combine_natively(handle rnd, handle generator_type, native_run& run) noexcept {
    if (run.n <= 0 || run.key_len <= 0) return 0;
    int status;
    const stock* s = stock_of(rnd, generator_type, status);
    if (!s) return status;
    twister mt;
    ref state = ref::steal(PyObject_CallOneArg(s->getstate.ptr(), rnd.ptr()));
    if (!state || mt.load(state) < 0) return -1;
    auto n = static_cast<std::uint64_t>(run.n);
    while (!run.done()) run.combine_at(mt.below(n));
    ref after = mt.save();
    if (!after) return -1;
    PyObject* args[] = {rnd.ptr(), after.ptr()};
    ref done = ref::steal(PyObject_Vectorcall(s->setstate.ptr(), args, 2, nullptr));
    return done ? 1 : -1;
}

}  // namespace tolvane
