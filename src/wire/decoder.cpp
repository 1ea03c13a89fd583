// The codings this build decodes, their names, and the identity decoder.
#include <Python.h>

#include "decoder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace crawlspan {
namespace wire {

Status detail::Failure::corrupt(const char* reason) {
    // zlib's `msg` can be null, so a fallback stands in before `%s` reads it. `text_` belongs to
    // this object, so the pointer kept in `why_` stays valid as long as the decoder; a longer
    // reason is cut to its 96 bytes.
    std::snprintf(text_, sizeof text_, "the stream is corrupt (%s)",
                  reason ? reason : "unknown error");
    return stop(Status::corrupt, text_);
}

namespace {

// decoded_codings() hands out a pointer into this table, so it has static storage. Its conditions
// must match the cases of make_decoder().
const Coding kDecoded[] = {
    Coding::gzip,
    Coding::deflate,
#if CRAWLSPAN_HAVE_BROTLI
    Coding::br,
#endif
#if CRAWLSPAN_HAVE_ZSTD
    Coding::zstd,
#endif
};

// The bytes as they are.
class IdentityDecoder final : public Decoder {
public:
    explicit IdentityDecoder(Sink& sink) : sink_(sink) {}

    Status feed(const unsigned char* data, std::size_t size) override {
        if (failed_) return Status::no_memory;
        while (size > 0) {
            // The sink may give less than asked, so the copy goes round again. A room holds at
            // least 1 byte, so each turn makes progress.
            Room room = sink_.reserve(size);
            if (room.data == nullptr) {
                // Kept, so that later calls to feed() and finish() repeat the answer.
                failed_ = true;
                return Status::no_memory;
            }
            std::size_t n = std::min(size, room.size);
            std::memcpy(room.data, data, n);
            sink_.commit(n);
            data += n;
            size -= n;
        }
        return Status::ok;
    }
    Status finish() override { return failed_ ? Status::no_memory : Status::ok; }
    const char* why() const override { return "out of memory"; }

private:
    Sink& sink_;
    bool failed_ = false;
};

}  // namespace

bool decodes(Coding coding) {
    // Identity is left out of `kDecoded`, which lists what an Accept-Encoding names.
    if (coding == Coding::identity) return true;
    return std::find(std::begin(kDecoded), std::end(kDecoded), coding) != std::end(kDecoded);
}

const char* coding_name(Coding coding) {
    switch (coding) {
        case Coding::gzip: return "gzip";
        case Coding::deflate: return "deflate";
        case Coding::br: return "br";
        case Coding::zstd: return "zstd";
        case Coding::identity: break;
    }
    return "identity";
}

DecodedCodings decoded_codings() {
    return DecodedCodings{kDecoded, static_cast<int>(sizeof(kDecoded) / sizeof(kDecoded[0]))};
}

std::unique_ptr<Decoder> make_decoder(Coding coding, Sink& sink) {
    switch (coding) {
        case Coding::gzip:
        case Coding::deflate: return detail::make_zlib_decoder(coding, sink);
#if CRAWLSPAN_HAVE_BROTLI
        case Coding::br: return detail::make_brotli_decoder(sink);
#endif
#if CRAWLSPAN_HAVE_ZSTD
        case Coding::zstd: return detail::make_zstd_decoder(sink);
#endif
        case Coding::identity:
            return std::unique_ptr<Decoder>(new (std::nothrow) IdentityDecoder(sink));
        // A br or zstd whose library is not built in lands here and gives nullptr.
        default: break;
    }
    return nullptr;
}

}  // namespace wire
}  // namespace crawlspan
