// The ground layer of the module: the state that all of its parts share,
// the makers that each part builds its own state with, and the operations
// that all of its code uses. Nothing here knows the parts above.
#pragma once

#include "host/ref.h"
#include "host/state.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string_view>
#include <utility>

namespace tolvane {

// The shared slice of the module state.
struct core_state {
    std::int64_t interpreter_id = -1;  // the one interpreter that may hold the module
    ref module, dict, builtins;
    ref empty_tuple, empty_bytes, empty_text;
    ref file;  // "tolvane", the file of every code object and traceback entry
    struct {
        ref dunder_name, dunder_main, dunder_test, tolvane, print, range, linecache;
    } name;
    ref print;  // the built-in print, fetched once
    // Code objects of traceback entries, by function name (a static text)
    // and source line.
    std::map<std::pair<std::string_view, int>, ref> traceback_code;
};

inline core_state& core() noexcept {
    return slice<core_state>();
}

// --- Makers ---------------------------------------------------------------
// Each makes one object at a time and tests it at once.

enum class kind {
    name,  // an identifier: interned
    text,  // any other text constant: not interned
};

// One row of a part's names-and-texts table: where the object goes, and its
// UTF-8 text.
struct name_row {
    ref* slot;
    std::string_view value;
    kind form;
};

// Makes every row's object in table order and hashes it at once. 0, or -1
// with an exception pending.
int make_names(std::span<const name_row> rows) noexcept;

// An interned, hashed name; null with an exception pending.
ref intern(const char* name) noexcept;

// A new tuple of the items; null with an exception pending.
ref pack(std::initializer_list<handle> items) noexcept;

// Stores a new object in `slot` and answers whether it was made.
inline bool made(ref& slot, ref value) noexcept {
    slot = std::move(value);
    return static_cast<bool>(slot);
}

// --- Shared module operations ---------------------------------------------
// Each returns a new reference, or null with an exception pending.

ref import(handle name, handle fromlist = {}) noexcept;
ref import_from(handle module, handle name) noexcept;
// A module global: in the globals of the module function running on this
// thread (see globals_scope), else in the module dictionary; then in the
// built-ins' dictionary.
ref global(handle name) noexcept;
ref builtin(handle name) noexcept;
// Attribute `attr` of the module global `name`, both read afresh.
ref global_attr(handle name, handle attr) noexcept;
// Binds a module global where global() reads it; -1 with an exception
// pending on failure.
int bind(handle name, handle value) noexcept;

// For the length of a module function's call on this thread, its own
// globals (the dictionary it was made with) are the module globals: a
// function of a module whose execution step failed keeps reading that
// module's globals after a later step has made another. Scopes nest; each
// thread has its own.
class globals_scope {
public:
    explicit globals_scope(handle globals) noexcept;
    ~globals_scope();
    globals_scope(const globals_scope&) = delete;
    globals_scope& operator=(const globals_scope&) = delete;

private:
    ref globals_;  // held: the call may drop the function and its globals
    PyObject* outer_;
};

// Adds one entry to the pending exception's traceback: `function` (a static
// text) in the file "tolvane" at `line`.
void add_traceback(std::string_view function, int line) noexcept;

}  // namespace tolvane
