// Owned and borrowed interpreter references.
//
// `handle` is a plain, non-owning view of an object. `ref` owns exactly one
// reference and gives it back when it goes out of scope; it is made only
// through `ref::steal` (adopt a new reference) or `ref::borrow` (take one
// more), and `release` hands the reference back to the caller.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tolvane {

class handle {
public:
    constexpr handle() noexcept = default;
    constexpr handle(PyObject* p) noexcept : p_(p) {}

    PyObject* ptr() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(handle other) const noexcept { return p_ == other.p_; }

protected:
    PyObject* p_ = nullptr;
};

class ref : public handle {
public:
    constexpr ref() noexcept = default;
    ref(ref&& other) noexcept : handle(other.release()) {}
    ref& operator=(ref&& other) noexcept {
        ref old(std::move(*this));
        p_ = other.release();
        return *this;
    }
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ~ref() { Py_XDECREF(p_); }

    // Adopts a new reference (or null, meaning an exception is pending).
    [[nodiscard]] static ref steal(PyObject* p) noexcept { return ref(p); }
    // Takes one more reference to an object someone else owns.
    [[nodiscard]] static ref borrow(handle h) noexcept {
        Py_XINCREF(h.ptr());
        return ref(h.ptr());
    }

    // Gives the reference back to the caller; this ref is empty afterwards.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { ref old(std::move(*this)); }

private:
    explicit ref(PyObject* p) noexcept : handle(p) {}
};

// The pending exception, set aside while other interpreter calls run and put
// back (or dropped) afterwards.
class saved_error {
public:
    saved_error() noexcept {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        type_ = ref::steal(type);
        value_ = ref::steal(value);
        tb_ = ref::steal(tb);
    }
    void restore() noexcept { PyErr_Restore(type_.release(), value_.release(), tb_.release()); }

private:
    ref type_, value_, tb_;
};

}  // namespace tolvane
