// A sink that is a Python bytes object growing in place: the decoded bytes
// land where the page handed to Python will hold them.
#ifndef CRAWLSPAN_WIRE_BYTES_SINK_HPP
#define CRAWLSPAN_WIRE_BYTES_SINK_HPP

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "../host/refs.hpp"
#include "sink.hpp"

namespace crawlspan {
namespace wire {

// Used with the interpreter lock held. The object is the sink's alone until
// take() hands it over, so it can be resized (_PyBytes_Resize).
class BytesSink final : public Sink {
public:
    // `expected`: the room to make at the first reserve, when it is more
    // than that call asks for (a guess of the decoded size). `most`: the
    // room the sink grows to at most unless a reserve asks for more (a cap's
    // bytes and the one that passes it).
    explicit BytesSink(std::size_t expected = 0, std::size_t most = SIZE_MAX)
        : expected_(expected), most_(most) {}
    BytesSink(const BytesSink&) = delete;
    BytesSink& operator=(const BytesSink&) = delete;

    // No room (data nullptr) with the Python exception set: MemoryError, or
    // OverflowError for a size past what a bytes object can hold.
    Room reserve(std::size_t want) override;
    void commit(std::size_t n) override { used_ += static_cast<Py_ssize_t>(n); }
    std::size_t size() const { return static_cast<std::size_t>(used_); }

    // The output as a bytes object of exactly its size (the room past it
    // given back); empty with the exception set. The sink is empty after.
    Ref take();

private:
    Ref bytes_;            // its size is the room made so far
    Py_ssize_t used_ = 0;  // the output at its start
    std::size_t expected_;
    std::size_t most_;
};

}  // namespace wire
}  // namespace crawlspan

#endif
