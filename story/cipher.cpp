// The cipher `encrypt`, and the stored message that the reveal deciphers.
//
// encrypt XORs every message byte with one key byte, visiting the positions
// in the order in which rnd.randint(0, n - 1) first draws them. Positions
// drawn again are skipped, so the number of draws is not fixed; the loop ends
// once no position is left unmarked. When every draw is a plain int, the
// count of combined positions equals the count of marked ones, so the native
// form answers "is any position left?" by that count alone. Any other draw
// object may index differently on each use, so the general form asks the
// list itself.
//
// The stored ciphertext, key and seed stay sealed (lock/box.h) until the
// reveal asks for them: no object holds them before the wait is over, and
// with a floor, not before the floor's work is done (lock/floor.h).
#include "story/cipher.h"

#include "host/core.h"
#include "host/function.h"
#include "lock/box.h"
#include "lock/floor.h"
#include "story/sealed.h"
#include "story/sealed_lock.h"
#include "story/twister.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane {
namespace {

struct cipher_state {
    struct {
        ref b64d, random, Random, randint;
    } name;
    ref zero;
    ref code;  // encrypt's
};

cipher_state& S = slice<cipher_state>();

const name_row rows[] = {
    {&S.name.b64d, "b64d", kind::name},
    {&S.name.random, "random", kind::name},
    {&S.name.Random, "Random", kind::name},
    {&S.name.randint, "randint", kind::name},
};

int make_names_and_numbers() noexcept {
    if (forget_at_exit(forget<cipher_state>) < 0 || forget_at_exit(floor::stop) < 0 ||
        make_names(rows) < 0) {
        return -1;
    }
    return made(S.zero, ref::steal(PyLong_FromLong(0))) ? 0 : -1;
}

PyObject* encrypt(PyObject*, PyObject* args, PyObject*) noexcept;

constexpr const char* parameters[] = {"message", "key", "seed"};
constexpr const char* locals[] = {"rnd", "n", "modified", "kl", "i"};

const function_spec encrypt_spec = {
    {"encrypt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encrypt)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    "tolvane.encrypt",
    9,
    parameters,
    locals,
};

int make_constants() noexcept {
    return made(S.code, make_code(encrypt_spec)) ? 0 : -1;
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
struct lists {
    ref message, key, modified;
    Py_ssize_t n = 0, kl = 0;
};

// Key entries for positions 0..n-1: the key doubled until it is long
// enough, then cut.
failure extend_key(lists& w) noexcept {
    for (;;) {
        Py_ssize_t len = PyObject_Length(w.key.ptr());
        if (len < 0) return failure::at(19);
        if (len >= w.n) break;
        if (len == 0) {
            PyErr_SetString(PyExc_ValueError, "key must not be empty");
            return failure::at(19);
        }
        w.key = ref::steal(PyNumber_InPlaceAdd(w.key.ptr(), w.key.ptr()));
        if (!w.key) return failure::at(20);
    }
    w.key = ref::steal(PySequence_GetSlice(w.key.ptr(), 0, w.n));
    return w.key ? failure::none : failure::at(21);
}

// 1 while `modified` still holds a False, 0 when not, -1 on failure.
int unmarked_left(const lists& w) noexcept {
    return PySequence_Contains(w.modified.ptr(), Py_False);
}

// The combining loop on lists, from a draw already made (`pending`) if any.
failure combine_lists(lists& w, handle rnd, handle last, ref pending) noexcept {
    for (;;) {
        int left = pending ? 1 : unmarked_left(w);
        if (left < 0) return failure::at(23);
        if (!left) break;
        ref i = pending ? std::move(pending) : draw(rnd, last);
        if (!i) return failure::at(24);
        ref seen = ref::steal(PyObject_GetItem(w.modified.ptr(), i.ptr()));
        if (!seen) return failure::at(25);
        int marked = PyObject_IsTrue(seen.ptr());
        if (marked < 0) return failure::at(25);
        if (marked) continue;
        if (PyObject_SetItem(w.modified.ptr(), i.ptr(), Py_True) < 0) return failure::at(26);
        ref m = ref::steal(PyObject_GetItem(w.message.ptr(), i.ptr()));
        if (!m) return failure::at(27);
        ref k = ref::steal(PySequence_GetItem(w.key.ptr(), w.kl));
        if (!k) return failure::at(27);
        ref x = ref::steal(PyNumber_InPlaceXor(m.ptr(), k.ptr()));
        if (!x || PyObject_SetItem(w.message.ptr(), i.ptr(), x.ptr()) < 0) return failure::at(27);
        ++w.kl;
    }
    return failure::none;
}

// The combining loop on lists and the result, from a draw already made
// (`pending`) if any.
PyObject* finish_lists(lists& w, handle rnd, handle last, ref pending) noexcept {
    if (failure stop = combine_lists(w, rnd, last, std::move(pending))) {
        return encrypt_spec.fail(stop);
    }
    PyObject* result = PyByteArray_FromObject(w.message.ptr());
    return result ? result : encrypt_spec.fail(30);
}

PyObject* encrypt_lists(lists& w, handle rnd) noexcept {
    w.n = PyObject_Length(w.message.ptr());
    if (w.n < 0) return encrypt_spec.fail(14);
    ref falses = ref::steal(PyList_New(1));
    if (!falses) return encrypt_spec.fail(16);
    PyList_SET_ITEM(falses.ptr(), 0, Py_NewRef(Py_False));
    ref count = ref::steal(PyLong_FromSsize_t(w.n));
    if (!count) return encrypt_spec.fail(16);
    w.modified = ref::steal(PyNumber_InPlaceMultiply(falses.ptr(), count.ptr()));
    if (!w.modified) return encrypt_spec.fail(16);
    if (failure stop = extend_key(w)) return encrypt_spec.fail(stop);
    ref last = ref::steal(PyLong_FromSsize_t(w.n - 1));
    if (!last) return encrypt_spec.fail(24);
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
int to_lists(lists& w, const std::vector<std::uint8_t>& work, const std::uint8_t* key,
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
        return encrypt_spec.fail(16);
    }
    if (n > 0 && key_len == 0) {
        PyErr_SetString(PyExc_ValueError, "key must not be empty");
        return encrypt_spec.fail(19);
    }
    ref last = ref::steal(PyLong_FromSsize_t(n - 1));
    if (!last) return encrypt_spec.fail(24);
    native_run run{work.data(), modified.data(), key_bytes, n, key_len};
    // The stock generator's draws, made natively: every position combined.
    if (combine_natively(rnd, generator_type, run) < 0) return encrypt_spec.fail(24);
    while (!run.done()) {
        ref i = draw(rnd, last);
        if (!i) return encrypt_spec.fail(24);
        Py_ssize_t pos;
        if (!native_position(i, n, &pos)) {
            lists w{{}, {}, {}, n, run.kl};
            if (to_lists(w, work, key_bytes, key_len, modified) < 0) return encrypt_spec.fail(25);
            return finish_lists(w, rnd, last, std::move(i));
        }
        run.combine_at(static_cast<std::size_t>(pos));
    }
    PyObject* result = PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(work.data()),
                                                     n);
    return result ? result : encrypt_spec.fail(30);
}

// The function type has bound exactly the three parameters, in order.
PyObject* encrypt(PyObject*, PyObject* args, PyObject*) noexcept {
    ref message = decode(PyTuple_GET_ITEM(args, 0));
    if (!message) return encrypt_spec.fail(10);
    ref key = decode(PyTuple_GET_ITEM(args, 1));
    if (!key) return encrypt_spec.fail(11);
    ref generator_type;
    ref rnd = make_generator(PyTuple_GET_ITEM(args, 2), generator_type);
    if (!rnd) return encrypt_spec.fail(13);
    if (PyBytes_CheckExact(message.ptr()) && PyBytes_CheckExact(key.ptr())) {
        return encrypt_bytes(message, key, rnd, generator_type);
    }
    lists w;
    w.message = PyBytes_CheckExact(message.ptr())
                    ? ref::steal(PySequence_List(message.ptr()))
                    : std::move(message);
    if (!w.message) return encrypt_spec.fail(10);
    w.key = PyBytes_CheckExact(key.ptr()) ? ref::steal(PySequence_List(key.ptr()))
                                          : std::move(key);
    if (!w.key) return encrypt_spec.fail(11);
    return encrypt_lists(w, rnd);
}

// --- The stored values ---------------------------------------------------

bool damaged() noexcept {
    PyErr_SetString(PyExc_ValueError,
                    "story/sealed.h does not open: its lock or its stored values were "
                    "altered; seal the message again");
    return false;
}

// True when the floor gave the key; else false with the error that says why.
bool unlocked(floor::outcome got) noexcept {
    switch (got) {
    case floor::outcome::ready:
        return true;
    case floor::outcome::interrupted:
        return false;
    case floor::outcome::damaged:
        return damaged();
    case floor::outcome::broken:
        PyErr_SetString(PyExc_RuntimeError,
                        "the floor's work failed its self-check again and again: this "
                        "machine's arithmetic cannot be trusted (overheating, overclocking or "
                        "faulty memory); the work stopped and the message stays locked");
        return false;
    case floor::outcome::unstarted:
        PyErr_SetString(PyExc_RuntimeError, "cannot start the floor's work");
        return false;
    }
    return false;
}

// The three stored texts, out of the sealed box, one after the other in one
// buffer, which is wiped when it goes.
class opened {
public:
    // False with an exception pending.
    bool make() noexcept {
        lock::key_bytes key;
        if (!unlocked(floor::key(sealed_lock, key))) return false;
        bool ok = false;
        try {
            ok = lock::open_stored(key, sealed::nonce, sealed::box, sealed_lock.puzzle, plain_) &&
                 split();
        } catch (const std::bad_alloc&) {
            wipe(key.data(), key.size());
            PyErr_NoMemory();
            return false;
        }
        wipe(key.data(), key.size());
        return ok || damaged();
    }

    std::string_view ciphertext() const noexcept { return part(0); }
    std::string_view key() const noexcept { return part(1); }
    // Ends with the buffer's own terminating zero, for PyLong_FromString.
    const char* seed() const noexcept { return plain_.c_str() + ends_[1] + 1; }

    opened() = default;
    opened(const opened&) = delete;
    opened& operator=(const opened&) = delete;
    ~opened() { wipe(plain_.data(), plain_.size()); }

private:
    // The texts are joined by line ends, which none of them holds.
    bool split() noexcept {
        ends_[0] = plain_.find('\n');
        ends_[1] = ends_[0] == std::string::npos ? ends_[0] : plain_.find('\n', ends_[0] + 1);
        return ends_[1] != std::string::npos &&
               plain_.find('\n', ends_[1] + 1) == std::string::npos;
    }

    std::string_view part(int k) const noexcept {
        std::size_t from = k == 0 ? 0 : ends_[0] + 1;
        return std::string_view(plain_).substr(from, ends_[k] - from);
    }

    // Overwrites a buffer that held plain text; the volatile stores are
    // neither dropped nor merged by the optimizer, as a memset before a
    // free may be.
    template <class T>
    static void wipe(T* data, std::size_t len) noexcept {
        volatile T* p = data;
        for (std::size_t k = 0; k < len; ++k) p[k] = 0;
    }

    std::string plain_;
    std::size_t ends_[2] = {};
};

ref text(std::string_view part) noexcept {
    return ref::steal(
        PyUnicode_FromStringAndSize(part.data(), static_cast<Py_ssize_t>(part.size())));
}

}  // namespace

const part cipher_part = {make_names_and_numbers, make_constants};

ref make_encrypt() noexcept {
    return make_function(encrypt_spec, S.code);
}

int define_encrypt() noexcept {
    return define(encrypt_spec, S.code);
}

ref reveal_args() noexcept {
    opened plain;
    if (!plain.make()) return {};
    ref ciphertext = text(plain.ciphertext());
    if (!ciphertext) return {};
    ref key = text(plain.key());
    if (!key) return {};
    ref seed = ref::steal(PyLong_FromString(plain.seed(), nullptr, 0));
    if (!seed) return {};
    return pack({ciphertext, key, seed});
}

}  // namespace tolvane
