// The sink over a Python bytes object.
#include <Python.h>

#include "bytes_sink.hpp"

#include <algorithm>

namespace crawlspan {
namespace wire {

namespace {

// The first room: small pages need no second one.
constexpr Py_ssize_t kFirstRoom = 4096;

// Resizes the object `bytes` holds, which only it refers to; false with the
// exception set (the object is then gone, as _PyBytes_Resize leaves it).
bool resize(Ref& bytes, Py_ssize_t size) {
    PyObject* raw = bytes.release();
    if (_PyBytes_Resize(&raw, size) < 0) return false;  // raw is NULL: freed
    bytes = Ref::consuming(raw);
    return true;
}

}  // namespace

Room BytesSink::reserve(std::size_t want) {
    const Py_ssize_t room = bytes_ ? PyBytes_GET_SIZE(bytes_.get()) : 0;
    want = std::max<std::size_t>(want, 1);
    if (static_cast<std::size_t>(room - used_) < want) {
        if (want > static_cast<std::size_t>(PY_SSIZE_T_MAX - used_)) {
            PyErr_NoMemory();
            return Room{nullptr, 0};
        }
        // At least what is asked, at least double the room so far (the
        // copies stay logarithmic in the size), at first the expected size.
        Py_ssize_t size = used_ + static_cast<Py_ssize_t>(want);
        if (room > 0) size = std::max(size, room <= PY_SSIZE_T_MAX / 2 ? 2 * room : PY_SSIZE_T_MAX);
        if (room == 0) {
            size = std::max(size, kFirstRoom);
            if (expected_ <= static_cast<std::size_t>(PY_SSIZE_T_MAX))
                size = std::max(size, static_cast<Py_ssize_t>(expected_));
        }
        if (static_cast<std::size_t>(size) > most_)
            size = std::max<Py_ssize_t>(used_ + static_cast<Py_ssize_t>(want),
                                        static_cast<Py_ssize_t>(most_));
        // Never a bytes object of size 0: 2.7 cannot resize the shared one.
        if (room == 0) {
            bytes_ = Ref::consuming(PyBytes_FromStringAndSize(nullptr, size));
            if (!bytes_) return Room{nullptr, 0};
        } else if (!resize(bytes_, size)) {
            used_ = 0;
            return Room{nullptr, 0};
        }
    }
    unsigned char* start = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes_.get()));
    return Room{start + used_, static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_.get()) - used_)};
}

Ref BytesSink::take() {
    Ref bytes = std::move(bytes_);
    const Py_ssize_t used = used_;
    used_ = 0;
    if (!bytes || used == 0) return Ref::consuming(PyBytes_FromStringAndSize(nullptr, 0));
    if (PyBytes_GET_SIZE(bytes.get()) != used && !resize(bytes, used)) return Ref();
    return bytes;
}

}  // namespace wire
}  // namespace crawlspan
