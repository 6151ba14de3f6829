// The module state's lifetime.
//
// Each part of the module keeps its own slice of the module state: a struct
// of references, one per process, made on first use and never destroyed, so
// that it outlives the interpreter's own shut-down. When the interpreter
// that a slice belongs to has ended, its objects must not be touched again:
// the slice is set aside untouched (nothing released) and starts again from
// nothing, so that an interpreter started later in the same process (an
// embedding host) gets a fresh module instead of the dead one.
#pragma once

#include "host/ref.h"

#include <new>
#include <utility>

namespace tolvane {

// Runs `forget` once the running interpreter has ended (from Py_FinalizeEx);
// the same function registered again before then runs once. 0, or -1 with
// an exception pending.
int forget_at_exit(void (*forget)() noexcept) noexcept;

namespace detail {

template <class T>
struct kept {
    T now;
    kept* before = nullptr;  // the slices of ended interpreters, set aside
};

template <class T>
kept<T>& keep() noexcept {
    static kept<T>* k = new kept<T>;
    return *k;
}

}  // namespace detail

// The running interpreter's slice of type T. Its address never changes.
template <class T>
T& slice() noexcept {
    return detail::keep<T>().now;
}

// Sets the slice of type T aside and starts it anew: for forget_at_exit.
// The old one stays reachable, so that memory checkers do not count the
// ended interpreter's leftovers as lost.
template <class T>
void forget() noexcept {
    detail::kept<T>& k = detail::keep<T>();
    auto* gone = new (std::nothrow) detail::kept<T>{std::move(k.now), k.before};
    new (&k.now) T;  // whatever was left is dropped, not released
    if (gone) k.before = gone;
}

}  // namespace tolvane
