// The module's own functions. Each is described once, beside its code, by a
// function_spec; the function type makes its code object from it, binds the
// arguments of a call to the code object's parameters, and names it in
// traceback entries.
#pragma once

#include "host/failure.h"
#include "host/ref.h"

#include <span>

namespace tolvane {

struct function_spec {
    // The bare name, the C function and how it is called: METH_NOARGS, or
    // METH_VARARGS | METH_KEYWORDS, which gets exactly its parameters as a
    // tuple, bound by position or name, and no keywords.
    PyMethodDef def;
    const char* traceback_name;  // "tolvane.<name>", in traceback entries only
    int first_line;              // the def's line; argument errors report it
    std::span<const char* const> parameters;
    std::span<const char* const> locals;  // the other local variables

    // Adds the function's traceback entry at `line` to the pending exception
    // and answers null, for the function to return.
    PyObject* fail(int line) const noexcept;
    PyObject* fail(failure at) const noexcept { return fail(at.line()); }
};

// A code object that describes native work: names, argument count and first
// line, and a body that only raises NotImplementedError(message). Run on its
// own (exec, types.FunctionType) it fails cleanly, where empty bytecode would
// be read past its end. Null with an exception pending.
ref describe_native(handle name, int first_line, int argcount, handle varnames,
                    handle message) noexcept;

// The code object that describes the function (its `__code__`): names,
// argument count and first line, and a body that only raises
// NotImplementedError, for the work is native. Null with an exception
// pending.
ref make_code(const function_spec& spec) noexcept;

// A new function object: the descriptor's name as name and qualified name,
// "tolvane" as module name, the module dictionary as globals, and `code`.
// Its calls read module globals from those globals (globals_scope).
ref make_function(const function_spec& spec, handle code) noexcept;

// make_function, then bound as a module global under the function's bare
// name. 0, or -1 with an exception pending.
int define(const function_spec& spec, handle code) noexcept;

// Once per process, before the first function object.
int ready_function_type() noexcept;

}  // namespace tolvane
