// Streaming decoders of the HTTP content codings, one coding each, over the
// system's libraries: zlib for gzip and deflate, libbrotlidec for br,
// libzstd for zstd (the last two where the build has them). A decoder
// takes the stream piece by piece as it arrives and writes what it decodes
// into a Sink; it touches no Python object, throws nothing and reports
// every failure as a Status, with a reason for a message.
#ifndef CRAWLSPAN_WIRE_DECODER_HPP
#define CRAWLSPAN_WIRE_DECODER_HPP

#include <Python.h>

#include <cstddef>
#include <memory>

#include "sink.hpp"

namespace crawlspan {
namespace wire {

// The codings, in the order an Accept-Encoding names them.
enum class Coding : unsigned char { gzip, deflate, br, zstd, identity };

// What a step of decoding came to.
enum class Status : unsigned char {
    ok,         // feed: the piece is taken, more may follow; finish: the stream ended whole
    corrupt,    // no stream of its coding, or (at finish) a stream cut short
    too_large,  // the decoded bytes would pass the cap (ContentDecoder)
    no_memory,  // the sink gave no room, or the library found no memory
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Decodes the next piece of the stream into the sink. After a call that
    // answered anything but ok, every further call answers the same.
    virtual Status feed(const unsigned char* data, std::size_t size) = 0;
    // The end of the stream: ok when the stream ended whole. A stream of no
    // bytes at all is whole in every coding (it decodes to nothing).
    virtual Status finish() = 0;
    // Why the call that failed failed, for a message; static or owned by the
    // decoder, valid while it lives.
    virtual const char* why() const = 0;
};

// What each coding accepts, as a browser accepts it:
//  - gzip: one member or several, one after the other; bytes after a member
//    that do not begin another (1f 8b) are ignored.
//  - deflate: a zlib stream, or else a raw deflate stream (told apart by the
//    first bytes: a stream that fails as zlib before its first output is
//    read again as raw); bytes after its end are ignored.
//  - br: one brotli stream; bytes after its end are ignored.
//  - zstd: one frame or several (skippable frames among them), each with a
//    window of at most 8 MiB; anything else after a frame is corrupt.
//  - identity: the bytes as they are.
// A stream cut short is corrupt at finish.

// Whether this build decodes the coding.
bool decodes(Coding coding);
// The coding's name in a Content-Encoding ("gzip", "deflate", "br", "zstd",
// "identity").
const char* coding_name(Coding coding);
// The codings this build decodes besides identity, in the order an
// Accept-Encoding names them (gzip and deflate always, then br and zstd):
// `count` of them from `first`.
struct DecodedCodings {
    const Coding* first;
    int count;
};
DecodedCodings decoded_codings();

// A decoder of the coding writing into `sink`, which must outlive it;
// nullptr when this build does not decode the coding, or out of memory.
std::unique_ptr<Decoder> make_decoder(Coding coding, Sink& sink);

namespace detail {
// Each library's decoders, in a file of its own (nullptr out of memory).
std::unique_ptr<Decoder> make_zlib_decoder(Coding gzip_or_deflate, Sink& sink);
std::unique_ptr<Decoder> make_brotli_decoder(Sink& sink);  // CRAWLSPAN_HAVE_BROTLI
std::unique_ptr<Decoder> make_zstd_decoder(Sink& sink);    // CRAWLSPAN_HAVE_ZSTD

// The pieces a library takes at once: its sizes are 32-bit for zlib.
constexpr std::size_t kMaxPiece = std::size_t(1) << 30;
// The room a decoder asks of its sink at a time.
constexpr std::size_t kRoomStep = 16 * 1024;

// What a library's decoder keeps of its first failure, which stays its
// answer: the status, and the reason for a message.
class Failure {
public:
    Status status() const { return status_; }
    const char* why() const { return why_; }
    Status stop(Status s, const char* why) {
        status_ = s;
        why_ = why;
        return s;
    }
    Status out_of_memory() { return stop(Status::no_memory, "out of memory"); }
    Status cut_short() { return stop(Status::corrupt, "the stream is cut short"); }
    // A stream of no such coding: "the stream is corrupt (<the library's
    // reason>)".
    Status corrupt(const char* reason);

private:
    Status status_ = Status::ok;
    const char* why_ = "";
    char text_[96];
};
}  // namespace detail

}  // namespace wire
}  // namespace crawlspan

#endif
