// The sink over a std::string.
#include <Python.h>

#include "sink.hpp"

#include <algorithm>
#include <exception>

namespace crawlspan {
namespace wire {

Room StringSink::reserve(std::size_t want) {
    want = std::max<std::size_t>(want, 1);
    if (out_.size() - used_ < want) {
        if (want > out_.max_size() - used_) return Room{nullptr, 0};
        // Doubling keeps the number of copies logarithmic in the output.
        std::size_t size = std::max(used_ + want, std::min(out_.max_size(), 2 * out_.size()));
        try {
            out_.resize(size);
        } catch (const std::exception&) {  // bad_alloc, length_error
            return Room{nullptr, 0};
        }
    }
    return Room{reinterpret_cast<unsigned char*>(&out_[used_]), out_.size() - used_};
}

void StringSink::trim() noexcept {
    // Shrinking never allocates.
    if (out_.size() > used_) out_.resize(used_);
}

}  // namespace wire
}  // namespace crawlspan
