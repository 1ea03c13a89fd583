// A body's Content-Encoding decoded as a browser decodes it: the codings
// of the list undone in the reverse of their order ("gzip, br" was gzipped,
// then compressed with brotli: br is decoded first, then gzip), each stage
// streaming into the next, the last into the caller's sink, with a cap on
// the decoded size.
#ifndef CRAWLSPAN_WIRE_CONTENT_DECODER_HPP
#define CRAWLSPAN_WIRE_CONTENT_DECODER_HPP

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decoder.hpp"
#include "sink.hpp"

namespace crawlspan {
namespace wire {

// The most codings a list may stack; a longer list is not decoded.
constexpr int kMaxCodings = 8;

// The codings a Content-Encoding lists, in its order: the first was
// applied first, so it is decoded last.
struct CodingList {
    Coding codings[kMaxCodings];
    int count = 0;
};

enum class Listed {
    nothing,  // no coding to undo: the body is as it was sent
    codings,  // the list holds them, each one this build decodes
    unknown,  // a coding this build does not decode, or more than kMaxCodings:
              // the body is left as received
};

// Reads a Content-Encoding value: codings separated by commas, in any letter
// case, with spaces and tabs around them; x-gzip is gzip; empty entries and
// identity are skipped. `list` is empty unless the answer is `codings`.
Listed parse_content_encoding(const char* value, std::size_t size, CodingList* list);

constexpr std::size_t kNoCap = SIZE_MAX;

class ContentDecoder {
public:
    // Decodes a body sent with the codings of `list` (an empty list passes
    // the bytes as they are) into `sink`, which must outlive the decoder; at
    // most `cap` decoded bytes reach the sink, the first that would pass it
    // makes the answer too_large. Allocates its stages here: out of memory
    // makes the first call answer no_memory.
    ContentDecoder(const CodingList& list, Sink& sink, std::size_t cap = kNoCap);
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // The next piece of the body as received. After an answer that is not
    // ok, every call answers the same.
    Status feed(const unsigned char* data, std::size_t size);
    // The end of the body: ok when every stream of the list ended whole.
    Status finish();

    // After a failure: the coding whose stream failed (for too_large the
    // last one undone; identity for an empty list), and why, for a message
    // (valid while the decoder lives).
    Coding failed_coding() const { return failed_coding_; }
    const char* why() const { return why_; }
    // The decoded bytes that reached the sink.
    std::size_t size() const;

private:
    class Stage;
    class Limit;

    // The answer of a call to stage `top` that answered `own`.
    Status settle(Status own, int top);

    int count_ = 0;  // stages, the last one fed first
    std::unique_ptr<Stage> stages_[kMaxCodings];
    std::unique_ptr<Limit> limit_;
    Status failed_ = Status::ok;
    Coding failed_coding_ = Coding::identity;
    const char* why_ = "";
};

}  // namespace wire
}  // namespace crawlspan

#endif
