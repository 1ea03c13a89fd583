// Owned references.
//
// Ownership rules of the module:
//  - Every new reference (the result of a call that returns one) goes into a
//    Ref at once, so every return path releases it.
//  - A Ref is made only through a named constructor that says what happens to
//    the count: Ref::consuming(p) takes over a new reference (p may be NULL,
//    which is how a failed call travels), Ref::owning(p) adds a reference to a
//    borrowed pointer. There is no implicit construction from a raw pointer.
//  - Borrowed references stay raw PyObject* and are not kept beyond the call
//    that lent them.
//  - An empty Ref returned by a helper means "failed, Python exception set";
//    nothing C++ ever throws or unwinds through the interpreter.
//  - release() hands the reference to the caller (a result, or a call that
//    steals such as PyTuple_SET_ITEM).
#ifndef CRAWLSPAN_HOST_REFS_HPP
#define CRAWLSPAN_HOST_REFS_HPP

#include <Python.h>

namespace crawlspan {

class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    static Ref consuming(PyObject* p) noexcept { return Ref(p); }
    static Ref owning(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace crawlspan

#endif
