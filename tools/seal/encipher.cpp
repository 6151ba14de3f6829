// The message enciphered with the module's own `encrypt`, under the given or
// drawn key and seed, and deciphered again to prove the round trip.
#include "tools/seal/seal.h"
#include "tools/seal/progress.h"

#include "host/module.h"
#include "story/cipher.h"

namespace tolvane::seal {
namespace {

// The module's own `encrypt`, with the globals it reads bound as the
// program binds them.
ref load_encrypt() {
    // The module is built, prepared and given its globals here, so `make_encrypt` is only called
    // once the globals are bound; any failing step returns an empty ref.
    ref module = ref::steal(PyModule_New("tolvane"));
    if (!module || tolvane::prepare_module(module.ptr()) < 0) return {};
    ref base64 = ref::steal(PyImport_ImportModule("base64"));
    ref random = ref::steal(PyImport_ImportModule("random"));
    if (!base64 || !random) return {};
    ref b64decode = ref::steal(PyObject_GetAttrString(base64.ptr(), "b64decode"));
    PyObject* globals = PyModule_GetDict(module.ptr());
    // The module's `b64decode` is bound under the name `b64d`, and the `random` module under its
    // own name.
    if (!b64decode || PyDict_SetItemString(globals, "b64d", b64decode.ptr()) < 0 ||
        PyDict_SetItemString(globals, "random", random.ptr()) < 0) {
        return {};
    }
    return tolvane::make_encrypt();
}

// Encodes `data` as base64 and decodes the result as ASCII, giving a str. It returns an empty ref
// if either call fails.
ref b64encode(handle base64, handle data) {
    ref encoded = ref::steal(PyObject_CallMethod(base64.ptr(), "b64encode", "O", data.ptr()));
    return encoded ? ref::steal(PyObject_CallMethod(encoded.ptr(), "decode", "s", "ascii")) : ref{};
}

// Key and seed: the given ones, or fresh ones.
std::optional<int> choose_key_and_seed(const settings& set, handle base64, ref& key, ref& seed) {
    if (set.key) {
        key = ref::borrow(set.key);
    } else {
        ref os = ref::steal(PyImport_ImportModule("os"));
        // The drawn key is `key_bytes` bytes from `os.urandom`, kept as base64 text.
        ref raw = os ? ref::steal(PyObject_CallMethod(os.ptr(), "urandom", "n", key_bytes)) : ref{};
        key = raw ? b64encode(base64, raw) : ref{};
    }
    if (set.seed) {
        seed = ref::steal(PyLong_FromUnsignedLongLong(*set.seed));
    } else {
        ref secrets = ref::steal(PyImport_ImportModule("secrets"));
        // `randbelow(k)` gives 0 to k-1, so adding `seed_min` lands anywhere in [seed_min,
        // seed_max] inclusive. For example, min 10 and max 12 give randbelow(3), which is 0 to 2,
        // so the seed is 10 to 12.
        ref low = secrets ? ref::steal(PyObject_CallMethod(secrets.ptr(), "randbelow", "K",
                                                          seed_max - seed_min + 1))
                          : ref{};
        ref base = ref::steal(PyLong_FromUnsignedLongLong(seed_min));
        seed = low && base ? ref::steal(PyNumber_Add(low.ptr(), base.ptr())) : ref{};
    }
    // Every failed step above leaves an empty ref, so this one check reports the pending Python
    // error for all of them.
    if (!key || !seed) return fail(python_error());
    return std::nullopt;
}

}  // namespace

std::optional<int> seal(const options& opt, const settings& set, const std::string& message,
                        progress_line& progress, sealed_message& out) {
    ref encrypt = load_encrypt();
    ref base64 = ref::steal(PyImport_ImportModule("base64"));
    if (!encrypt || !base64) return fail(python_error());
    ref key, seed;
    // A status means failure and is passed straight up; nullopt means go on.
    if (auto status = choose_key_and_seed(set, base64, key, seed)) return status;

    const std::string bytes = std::to_string(message.size()) + " bytes";
    progress.step("enciphering " + bytes);
    ref plain = ref::steal(PyBytes_FromStringAndSize(message.data(),
                                                     static_cast<Py_ssize_t>(message.size())));
    // The plain text goes to `encrypt` as base64, and its cipher is turned into base64 text before
    // the round trip.
    ref plain_text = plain ? b64encode(base64, plain) : ref{};
    ref cipher = plain_text ? ref::steal(PyObject_CallFunctionObjArgs(
                                  encrypt.ptr(), plain_text.ptr(), key.ptr(), seed.ptr(), nullptr))
                            : ref{};
    ref cipher_text = cipher ? b64encode(base64, cipher) : ref{};
    progress.step("checking the round trip of " + bytes);
    // The same `encrypt`, with the same key and seed, is applied to the cipher text; the check
    // below expects this to give the message back.
    ref back = cipher_text ? ref::steal(PyObject_CallFunctionObjArgs(
                                 encrypt.ptr(), cipher_text.ptr(), key.ptr(), seed.ptr(), nullptr))
                           : ref{};
    progress.stop();
    // `seed_text` is only made when `back` exists, so the check below covers every earlier failure
    // in the chain.
    ref seed_text = back ? ref::steal(PyObject_Str(seed.ptr())) : ref{};
    if (!seed_text) return fail(python_error());
    // `back` is read as a bytearray and compared byte for byte with the original message, not with
    // its base64 form.
    std::string round_trip(PyByteArray_AS_STRING(back.ptr()),
                           static_cast<std::size_t>(PyByteArray_GET_SIZE(back.ptr())));
    if (round_trip != message) return fail("the round trip did not give the message back");
    out = {to_string(cipher_text), to_string(key), to_string(seed_text), message.size(),
           opt.key.has_value(), opt.seed.has_value()};
    return std::nullopt;
}

}  // namespace tolvane::seal
