// The cipher `encrypt`.
//
// encrypt XORs every message byte with one key byte, visiting the positions
// in the order in which rnd.randint(0, n - 1) first draws them. Positions
// drawn again are skipped, so the number of draws is not fixed; the loop ends
// once no position is left unmarked. When every draw is a plain int, the
// count of combined positions equals the count of marked ones, so the native
// form answers "is any position left?" by that count alone. Any other draw
// object may index differently on each use, so the general form asks the
// list itself.
#include "host/module.h"
#include "story/story.h"
#include "story/twister.h"

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

State& S = state();

PyObject* fail(int line) noexcept {
    add_traceback("tolvane.encrypt", line);
    return nullptr;
}

// --- Arguments ------------------------------------------------------------

int wrong_count(Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 "encrypt", "exactly", Py_ssize_t{3}, "s", given);
    return -1;
}

// Position of the parameter named `keyword`, or -1 when none has that name.
int parameter_index(PyObject* keyword) noexcept {
    handle params[] = {S.name.message, S.name.key, S.name.seed};
    for (int p = 0; p < 3; ++p) {
        if (PyUnicode_Compare(keyword, params[p].ptr()) == 0) return p;
    }
    return -1;
}

// Checks the keywords that were not taken for parameters missing by position.
int check_extra_keywords(PyObject* kwargs, Py_ssize_t nargs) noexcept {
    Py_ssize_t pos = 0;
    PyObject *keyword, *value;
    while (PyDict_Next(kwargs, &pos, &keyword, &value)) {
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "encrypt");
            return -1;
        }
        int p = parameter_index(keyword);
        if (p >= nargs) continue;  // a parameter bound from this very entry
        PyErr_Format(PyExc_TypeError,
                     p >= 0 ? "%s() got multiple values for keyword argument '%U'"
                            : "%s() got an unexpected keyword argument '%U'",
                     "encrypt", keyword);
        return -1;
    }
    return 0;
}

// Binds message, key and seed, each owned: a C caller's keyword dictionary
// may be emptied by a rebound global while the call still uses its values.
int bind_arguments(PyObject* args, PyObject* kwargs, ref out[3]) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) {
        if (nargs != 3) return wrong_count(nargs);
    } else if (nargs > 3) {
        return wrong_count(nargs);
    }
    for (Py_ssize_t p = 0; p < nargs; ++p) out[p] = ref::borrow(PyTuple_GET_ITEM(args, p));
    if (nargs == 3 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0)) return 0;

    handle params[] = {S.name.message, S.name.key, S.name.seed};
    for (Py_ssize_t p = nargs; p < 3; ++p) {
        out[p] = ref::borrow(PyDict_GetItemWithError(kwargs, params[p].ptr()));
        if (!out[p]) return PyErr_Occurred() ? -1 : wrong_count(p);
    }
    if (PyDict_GET_SIZE(kwargs) > 3 - nargs) return check_extra_keywords(kwargs, nargs);
    return 0;
}

// --- Working values -------------------------------------------------------

// Decodes a Base64 argument with whatever `b64d` is bound to. Plain bytes are
// kept as they are: a list of their values would hold exactly the same.
ref decode(handle text) noexcept {
    ref b64d = global(S.name.b64d);
    if (!b64d) return {};
    ref decoded = ref::steal(PyObject_CallOneArg(b64d.ptr(), text.ptr()));
    if (!decoded || PyBytes_CheckExact(decoded.ptr())) return decoded;
    return ref::steal(PySequence_List(decoded.ptr()));
}

ref make_generator(handle seed, ref& generator_type) noexcept {
    generator_type = global_attr(S.name.random, S.name.Random);
    if (!generator_type) return {};
    return ref::steal(PyObject_CallOneArg(generator_type.ptr(), seed.ptr()));
}

// One draw of rnd.randint(0, n - 1), the method looked up afresh each time
// (as a method call: no bound-method object is made for it).
ref draw(handle rnd, handle last) noexcept {
    PyObject* args[] = {rnd.ptr(), S.zero.ptr(), last.ptr()};
    return ref::steal(PyObject_VectorcallMethod(
        S.name.randint.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The general form, for whatever a rebound `b64d` or `random` may produce:
// message and key are lists, `modified` a list of truth values.
struct Lists {
    ref message, key, modified;
    Py_ssize_t n = 0, kl = 0;
};

// Key entries for positions 0..n-1: the key doubled until it is long
// enough, then cut. Returns the failing line, or 0.
int extend_key(Lists& w) noexcept {
    for (;;) {
        Py_ssize_t len = PyObject_Length(w.key.ptr());
        if (len < 0) return 19;
        if (len >= w.n) break;
        if (len == 0) {
            PyErr_SetString(PyExc_ValueError, "key must not be empty");
            return 19;
        }
        w.key = ref::steal(PyNumber_InPlaceAdd(w.key.ptr(), w.key.ptr()));
        if (!w.key) return 20;
    }
    w.key = ref::steal(PySequence_GetSlice(w.key.ptr(), 0, w.n));
    return w.key ? 0 : 21;
}

// 1 while `modified` still holds a False, 0 when not, -1 on failure.
int unmarked_left(const Lists& w) noexcept {
    return PySequence_Contains(w.modified.ptr(), Py_False);
}

// The combining loop on lists, from a draw already made (`pending`) if any.
int combine_lists(Lists& w, handle rnd, handle last, ref pending) noexcept {
    for (;;) {
        int left = pending ? 1 : unmarked_left(w);
        if (left < 0) return 23;
        if (!left) break;
        ref i = pending ? std::move(pending) : draw(rnd, last);
        if (!i) return 24;
        ref seen = ref::steal(PyObject_GetItem(w.modified.ptr(), i.ptr()));
        if (!seen) return 25;
        int marked = PyObject_IsTrue(seen.ptr());
        if (marked < 0) return 25;
        if (marked) continue;
        if (PyObject_SetItem(w.modified.ptr(), i.ptr(), Py_True) < 0) return 26;
        ref m = ref::steal(PyObject_GetItem(w.message.ptr(), i.ptr()));
        if (!m) return 27;
        ref k = ref::steal(PySequence_GetItem(w.key.ptr(), w.kl));
        if (!k) return 27;
        ref x = ref::steal(PyNumber_InPlaceXor(m.ptr(), k.ptr()));
        if (!x || PyObject_SetItem(w.message.ptr(), i.ptr(), x.ptr()) < 0) return 27;
        ++w.kl;
    }
    return 0;
}

// The combining loop on lists and the result, from a draw already made
// (`pending`) if any.
PyObject* finish_lists(Lists& w, handle rnd, handle last, ref pending) noexcept {
    if (int line = combine_lists(w, rnd, last, std::move(pending))) return fail(line);
    PyObject* result = PyByteArray_FromObject(w.message.ptr());
    return result ? result : fail(30);
}

PyObject* encrypt_lists(Lists& w, handle rnd) noexcept {
    w.n = PyObject_Length(w.message.ptr());
    if (w.n < 0) return fail(14);
    ref falses = ref::steal(PyList_New(1));
    if (!falses) return fail(16);
    PyList_SET_ITEM(falses.ptr(), 0, ref::borrow(Py_False).release());
    ref count = ref::steal(PyLong_FromSsize_t(w.n));
    if (!count) return fail(16);
    w.modified = ref::steal(PyNumber_InPlaceMultiply(falses.ptr(), count.ptr()));
    if (!w.modified) return fail(16);
    if (int line = extend_key(w)) return fail(line);
    ref last = ref::steal(PyLong_FromSsize_t(w.n - 1));
    if (!last) return fail(24);
    return finish_lists(w, rnd, last, {});
}

// --- Native form ----------------------------------------------------------

// The draw as a position 0..n-1 when it is a plain int in range; anything
// else is left to the general form, which indexes exactly as a list does.
bool native_position(handle i, Py_ssize_t n, Py_ssize_t* pos) noexcept {
    if (!PyLong_CheckExact(i.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow || v < 0 || v >= n) return false;
    *pos = static_cast<Py_ssize_t>(v);
    return true;
}

// Moves a native run in progress to the general form, as lists.
int to_lists(Lists& w, const std::vector<std::uint8_t>& work, const std::uint8_t* key,
             Py_ssize_t key_len, const std::vector<std::uint8_t>& modified) noexcept {
    w.message = ref::steal(PyList_New(w.n));
    w.key = ref::steal(PyList_New(w.n));
    w.modified = ref::steal(PyList_New(w.n));
    if (!w.message || !w.key || !w.modified) return -1;
    for (Py_ssize_t p = 0; p < w.n; ++p) {
        PyObject* m = PyLong_FromLong(work[p]);
        PyObject* k = PyLong_FromLong(key[p % key_len]);
        PyList_SET_ITEM(w.message.ptr(), p, m);
        PyList_SET_ITEM(w.key.ptr(), p, k);
        PyList_SET_ITEM(w.modified.ptr(), p, PyBool_FromLong(modified[p]));
        if (!m || !k) return -1;
    }
    return 0;
}

PyObject* encrypt_bytes(handle message, handle key, handle rnd, handle generator_type) noexcept {
    Py_ssize_t n = PyBytes_GET_SIZE(message.ptr());
    Py_ssize_t key_len = PyBytes_GET_SIZE(key.ptr());
    auto* key_bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(key.ptr()));
    auto* text = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(message.ptr()));
    std::vector<std::uint8_t> work, modified;
    try {
        modified.assign(n, 0);
        work.assign(text, text + n);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return fail(16);
    }
    if (n > 0 && key_len == 0) {
        PyErr_SetString(PyExc_ValueError, "key must not be empty");
        return fail(19);
    }
    ref last = ref::steal(PyLong_FromSsize_t(n - 1));
    if (!last) return fail(24);
    // The stock generator's draws, made natively: every position combined.
    int native = combine_natively(rnd, generator_type,
                                  {work.data(), modified.data(), key_bytes, n, key_len});
    if (native < 0) return fail(24);
    for (Py_ssize_t kl = native ? n : 0; kl < n;) {
        ref i = draw(rnd, last);
        if (!i) return fail(24);
        Py_ssize_t pos;
        if (!native_position(i, n, &pos)) {
            Lists w{{}, {}, {}, n, kl};
            if (to_lists(w, work, key_bytes, key_len, modified) < 0) return fail(25);
            return finish_lists(w, rnd, last, std::move(i));
        }
        if (modified[pos]) continue;
        modified[pos] = 1;
        work[pos] ^= key_bytes[kl % key_len];
        ++kl;
    }
    PyObject* result = PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(work.data()),
                                                     n);
    return result ? result : fail(30);
}

PyObject* encrypt(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    ref argv[3];
    if (bind_arguments(args, kwargs, argv) < 0) return fail(9);
    ref message = decode(argv[0]);
    if (!message) return fail(10);
    ref key = decode(argv[1]);
    if (!key) return fail(11);
    ref generator_type;
    ref rnd = make_generator(argv[2], generator_type);
    if (!rnd) return fail(13);
    if (PyBytes_CheckExact(message.ptr()) && PyBytes_CheckExact(key.ptr())) {
        return encrypt_bytes(message, key, rnd, generator_type);
    }
    Lists w;
    w.message = PyBytes_CheckExact(message.ptr())
                    ? ref::steal(PySequence_List(message.ptr()))
                    : std::move(message);
    if (!w.message) return fail(10);
    w.key = PyBytes_CheckExact(key.ptr()) ? ref::steal(PySequence_List(key.ptr()))
                                          : std::move(key);
    if (!w.key) return fail(11);
    return encrypt_lists(w, rnd);
}

}  // namespace

PyMethodDef encrypt_def = {
    "encrypt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encrypt)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace tolvane
