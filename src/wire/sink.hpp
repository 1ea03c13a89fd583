// Where decoded bytes go: a buffer that grows at its end, owned by the
// caller. A decoder asks the sink for room, writes into it, then says how
// many of the bytes written are output; so a caller can have the bytes
// decoded straight into the buffer it hands on (a Python bytes object, a
// std::string), without a copy.
#ifndef CRAWLSPAN_WIRE_SINK_HPP
#define CRAWLSPAN_WIRE_SINK_HPP

#include <Python.h>

#include <cstddef>
#include <string>

namespace crawlspan {
namespace wire {

// A piece of writable memory at the end of a sink's output.
struct Room {
    unsigned char* data;  // nullptr: the sink cannot grow (out of memory)
    std::size_t size;     // at least 1 when data is set
};

class Sink {
public:
    virtual ~Sink() = default;
    // Room after the output so far: at least `want` bytes where the sink can
    // have them (a sink may give more, or, near a limit of its own, fewer
    // but at least one). Valid until the next reserve or commit; what is
    // written there is not output until committed.
    virtual Room reserve(std::size_t want) = 0;
    // The first `n` bytes of the room last reserved are output (n at most
    // its size; 0 is allowed).
    virtual void commit(std::size_t n) = 0;
};

// A sink that appends to a std::string of the caller's. While the sink
// lives the string may hold reserved bytes past the output; the sink's end
// (or trim()) cuts them off. Out of memory gives no room: nothing is thrown.
class StringSink final : public Sink {
public:
    explicit StringSink(std::string& out) : out_(out), used_(out.size()) {}
    ~StringSink() override { trim(); }
    StringSink(const StringSink&) = delete;
    StringSink& operator=(const StringSink&) = delete;

    Room reserve(std::size_t want) override;
    void commit(std::size_t n) override { used_ += n; }
    // Leaves the string exactly the output.
    void trim() noexcept;

private:
    std::string& out_;
    std::size_t used_;
};

}  // namespace wire
}  // namespace crawlspan

#endif
