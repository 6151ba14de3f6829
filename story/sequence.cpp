// The module's top-level sequence: bindings, the start-up lines, the wait and
// the reveal.
#include "cheat/cheat.h"
#include "host/core.h"
#include "host/module.h"
#include "story/cipher.h"
#include "story/sealed_lock.h"

namespace tolvane {
namespace {

struct sequence_state {
    struct {
        ref base64, b64decode, b64d, random, time, sys, ctypes, os;
        ref encrypt, check, i, r, randint, sleep, getpid, end, decode, flag, encoding;
    } name;
    struct {
        ref banner, scan_start, scan_done, story, pid, alarm_prefix, alarm_suffix, cr, newline;
        ref backslash, two_backslashes;
    } text;
    ref one, ten;
    ref banner_args, scan_start_args, scan_done_args, story_args, draw_args;
    ref alarm_kwnames;  // ("end",) for the alarm line's keyword
};

sequence_state& S = slice<sequence_state>();
const core_state& C = core();

const name_row rows[] = {
    {&S.name.base64, "base64", kind::name},
    {&S.name.b64decode, "b64decode", kind::name},
    {&S.name.b64d, "b64d", kind::name},
    {&S.name.random, "random", kind::name},
    {&S.name.time, "time", kind::name},
    {&S.name.sys, "sys", kind::name},
    {&S.name.ctypes, "ctypes", kind::name},
    {&S.name.os, "os", kind::name},
    {&S.name.encrypt, "encrypt", kind::name},
    {&S.name.check, "check", kind::name},
    {&S.name.i, "i", kind::name},
    {&S.name.r, "r", kind::name},
    {&S.name.randint, "randint", kind::name},
    {&S.name.sleep, "sleep", kind::name},
    {&S.name.getpid, "getpid", kind::name},
    {&S.name.end, "end", kind::name},
    {&S.name.decode, "decode", kind::name},
    {&S.name.flag, "flag", kind::name},
    {&S.name.encoding, "encoding", kind::name},
    {&S.text.banner, "--- Infinite tolvane[windows, no tweaks]    | Level 2 ---", kind::text},
    {&S.text.scan_start, "Scanning for malicious attempts ...", kind::text},
    {&S.text.scan_done, "Scanning done and Real time protection is turned on!", kind::text},
    {&S.text.story,
     "This is the story which happens every morning in the life of an engineer...", kind::text},
    {&S.text.pid, "My process id: ", kind::text},
    {&S.text.alarm_prefix, "[Alarm rings...] I will wake up after ", kind::text},
    {&S.text.alarm_suffix, " second(s)", kind::text},
    {&S.text.cr, "\r", kind::text},
    {&S.text.newline, "\n", kind::text},
    {&S.text.backslash, "\\", kind::text},
    {&S.text.two_backslashes, "\\\\", kind::text},
};

int make_names_and_numbers() noexcept {
    if (forget_at_exit(forget<sequence_state>) < 0 || make_names(rows) < 0) return -1;
    bool ok = made(S.one, ref::steal(PyLong_FromLong(1))) &&
              made(S.ten, ref::steal(PyLong_FromLong(10)));
    return ok ? 0 : -1;
}

int make_tuples() noexcept {
    bool ok = made(S.banner_args, pack({S.text.banner})) &&
              made(S.scan_start_args, pack({S.text.scan_start})) &&
              made(S.scan_done_args, pack({S.text.scan_done})) &&
              made(S.story_args, pack({S.text.story})) &&
              made(S.draw_args, pack({S.one, S.ten})) &&
              made(S.alarm_kwnames, pack({S.name.end}));
    return ok ? 0 : -1;
}

constexpr long cycles = 172800;

// Calls the built-in print with an argument tuple; -1 on failure.
int print(handle args) noexcept {
    return ref::steal(PyObject_Call(C.print.ptr(), args.ptr(), nullptr)) ? 0 : -1;
}

int import_as(handle module_name, handle bound_name) noexcept {
    ref module = import(module_name);
    return module ? bind(bound_name, module) : -1;
}

int bind_b64d() noexcept {
    ref fromlist = ref::steal(PyList_New(1));
    if (!fromlist) return -1;
    PyList_SET_ITEM(fromlist.ptr(), 0, Py_NewRef(S.name.b64decode.ptr()));
    ref base64 = import(S.name.base64, fromlist);
    if (!base64) return -1;
    ref b64decode = import_from(base64, S.name.b64decode);
    return b64decode ? bind(S.name.b64d, b64decode) : -1;
}

int print_pid() noexcept {
    ref getpid = global_attr(S.name.os, S.name.getpid);
    if (!getpid) return -1;
    ref pid = ref::steal(PyObject_CallNoArgs(getpid.ptr()));
    if (!pid) return -1;
    ref args = ref::steal(PyTuple_Pack(2, S.text.pid.ptr(), pid.ptr()));
    return args ? print(args) : -1;
}

// --- One wait cycle -------------------------------------------------------

int bind_counter(long counter) noexcept {
    ref i = ref::steal(PyLong_FromLong(counter));
    return i ? bind(S.name.i, i) : -1;
}

int call_check() noexcept {
    ref check = global(S.name.check);
    return check && ref::steal(PyObject_CallNoArgs(check.ptr())) ? 0 : -1;
}

int draw() noexcept {
    ref randint = global_attr(S.name.random, S.name.randint);
    if (!randint) return -1;
    ref r = ref::steal(PyObject_Call(randint.ptr(), S.draw_args.ptr(), nullptr));
    return r ? bind(S.name.r, r) : -1;
}

// The value as an f-string would show it.
ref as_text(handle value) noexcept {
    PyObject* v = value.ptr();
    if (PyUnicode_CheckExact(v)) return ref::borrow(v);
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return ref::steal(PyObject_Str(v));
    return ref::steal(PyObject_Format(v, C.empty_text.ptr()));
}

int print_alarm() noexcept {
    ref r = global(S.name.r);
    if (!r) return -1;
    ref digits = as_text(r);
    if (!digits) return -1;
    // Private API of 3.10, what the interpreter builds an f-string with: one
    // join of the three pieces, with no list or tuple made for them.
    PyObject* pieces[] = {S.text.alarm_prefix.ptr(), digits.ptr(), S.text.alarm_suffix.ptr()};
    ref line = ref::steal(_PyUnicode_JoinArray(C.empty_text.ptr(), pieces, 3));
    if (!line) return -1;
    PyObject* args[] = {line.ptr(), S.text.cr.ptr()};
    return ref::steal(PyObject_Vectorcall(C.print.ptr(), args, 1, S.alarm_kwnames.ptr())) ? 0
                                                                                         : -1;
}

int sleep_draw() noexcept {
    ref sleep = global_attr(S.name.time, S.name.sleep);
    if (!sleep) return -1;
    ref r = global(S.name.r);
    if (!r) return -1;
    return ref::steal(PyObject_CallOneArg(sleep.ptr(), r.ptr())) ? 0 : -1;
}

failure run_cycles() noexcept {
    long counter = 0;
    do {
        if (bind_counter(counter) < 0) return failure::at(57);
        if (call_check() < 0) return failure::at(58);
        if (draw() < 0) return failure::at(59);
        if (print_alarm() < 0) return failure::at(60);
        if (sleep_draw() < 0) return failure::at(61);
    } while (++counter != cycles);
    return failure::none;
}

// --- The reveal -----------------------------------------------------------

ref decipher() noexcept {
    ref encrypt = global(S.name.encrypt);
    if (!encrypt) return {};
    ref args = reveal_args();
    return args ? ref::steal(PyObject_Call(encrypt.ptr(), args.ptr(), nullptr)) : ref{};
}

ref decode(handle plain) noexcept {
    ref decode = ref::steal(PyObject_GetAttr(plain.ptr(), S.name.decode.ptr()));
    return decode ? ref::steal(PyObject_CallNoArgs(decode.ptr())) : ref{};
}

// The name of standard output's encoding, or null (no error pending) when
// it has none that can be tested; print then decides alone.
ref output_encoding() noexcept {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return {};
    ref encoding = ref::steal(PyObject_GetAttr(out, S.name.encoding.ptr()));
    if (!encoding || !PyUnicode_Check(encoding.ptr())) {
        PyErr_Clear();
        return {};
    }
    return encoding;
}

// Whether the encoding holds every letter of the message. Only a letter it
// cannot encode says no; an encoding that cannot be tested (unknown to the
// codecs, say) is left to print, so the test adds no failure of its own.
bool holds(const char* encoding, handle message) noexcept {
    if (ref::steal(PyUnicode_AsEncodedString(message.ptr(), encoding, "strict"))) return true;
    bool cannot = PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
    PyErr_Clear();
    return !cannot;
}

// The message with each backslash doubled and each letter the encoding
// cannot hold as a \xNN, \uNNNN or \UNNNNNNNN escape: the unicode_escape
// codec gives the message back exactly, which escapes alone would not when
// the message holds a backslash itself.
ref escaped(const char* encoding, handle message) noexcept {
    ref doubled = ref::steal(
        PyUnicode_Replace(message.ptr(), S.text.backslash.ptr(), S.text.two_backslashes.ptr(), -1));
    if (!doubled) return {};
    ref bytes = ref::steal(PyUnicode_AsEncodedString(doubled.ptr(), encoding, "backslashreplace"));
    if (!bytes) return {};
    return ref::steal(PyUnicode_Decode(PyBytes_AS_STRING(bytes.ptr()),
                                       PyBytes_GET_SIZE(bytes.ptr()), encoding, "strict"));
}

// The message as standard output can carry it: itself whenever the output's
// encoding holds it, so that the usual reveal stays byte for byte the same;
// else its escaped form, with a note on standard error saying how to read
// it. After days of waiting, the message must never be lost to an encoding.
ref shown(handle message, bool& note) noexcept {
    note = false;
    ref encoding = PyUnicode_Check(message.ptr()) ? output_encoding() : ref{};
    if (!encoding) return ref::borrow(message);
    const char* name = PyUnicode_AsUTF8(encoding.ptr());
    if (!name) PyErr_Clear();
    if (!name || holds(name, message)) return ref::borrow(message);
    note = true;
    return escaped(name, message);
}

int print_flag() noexcept {
    ref flag = global(S.name.flag);
    if (!flag) return -1;
    bool note;
    ref text = shown(flag, note);
    if (!text) return -1;
    ref args = ref::steal(PyTuple_Pack(2, S.text.newline.ptr(), text.ptr()));
    if (!args || print(args) < 0) return -1;
    if (note) {
        PySys_WriteStderr(
            "tolvane: this output's encoding cannot show every letter of the message: "
            "those letters stand as \\x, \\u or \\U escapes, and each backslash of the "
            "message as two.\n");
    }
    return 0;
}

// flag = encrypt(...).decode(), one statement over several lines: the call
// reports line 63, the decoding 66 and the binding 63 again.
failure reveal() noexcept {
    ref plain = decipher();
    if (!plain) return failure::at(63);
    ref text = decode(plain);
    if (!text) return failure::at(66);
    if (bind(S.name.flag, text) < 0) return failure::at(63);
    if (print_flag() < 0) return failure::at(68);
    return failure::none;
}

// Every top-level statement, each failure at its own source line. A def
// statement's line is its function's first line (9, 35, 39).
failure run() noexcept {
    floor::start(sealed_lock);  // the floor's work, if any, from the first moment
    if (bind_b64d() < 0) return failure::at(1);
    if (import_as(S.name.random, S.name.random) < 0) return failure::at(2);
    if (import_as(S.name.time, S.name.time) < 0) return failure::at(4);
    if (import_as(S.name.sys, S.name.sys) < 0) return failure::at(5);
    if (import_as(S.name.ctypes, S.name.ctypes) < 0) return failure::at(6);
    if (import_as(S.name.os, S.name.os) < 0) return failure::at(7);
    if (define_encrypt() < 0) return failure::at(9);
    if (bind_kernel32() < 0) return failure::at(32);
    if (bind_user32() < 0) return failure::at(33);
    if (define_on_cheat() < 0) return failure::at(35);
    if (define_check() < 0) return failure::at(39);
    if (print(S.banner_args) < 0) return failure::at(45);
    if (print(S.scan_start_args) < 0) return failure::at(46);
    if (start_watch() < 0) return failure::at(47);
    if (read_watch() < 0) return failure::at(48);
    if (judge_start() < 0) return failure::at(49);
    if (print(S.scan_done_args) < 0) return failure::at(50);
    if (print_pid() < 0) return failure::at(53);
    if (print(S.story_args) < 0) return failure::at(54);
    if (failure stop = run_cycles()) return stop;
    // The audit stands between the last cycle and the reveal.
    if (audit_wait(cycles) < 0) return failure::at(63);
    return reveal();
}

const part sequence_part = {make_names_and_numbers, make_tuples};

// In the order that their argument tuples are made: cheat detection's, then
// the sequence's own. The reveal's are made at the reveal (story/cipher.h).
const part* const parts[] = {&cheat_part, &sequence_part, &cipher_part};

}  // namespace

const program top_level = {parts, run};

}  // namespace tolvane
