// zstd through the system's libzstd, where the build has it.
#include <Python.h>

#include "decoder.hpp"

#if CRAWLSPAN_HAVE_ZSTD

#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <new>

namespace crawlspan {
namespace wire {

namespace {

// The largest window a frame may ask for: 8 MiB, what HTTP's zstd coding
// allows a decoder to insist on (a larger one is refused as corrupt, so a
// frame cannot make the decoder hold more).
constexpr int kWindowLogMax = 23;

class ZstdDecoder final : public Decoder {
public:
    explicit ZstdDecoder(Sink& sink) : sink_(sink), stream_(ZSTD_createDStream()) {
        if (stream_ == nullptr) {
            failure_.out_of_memory();
            return;
        }
#if ZSTD_VERSION_NUMBER >= 10400  // the parameter is stable from 1.4.0
        size_t rc = ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kWindowLogMax);
        if (ZSTD_isError(rc)) refused(rc);
#endif
    }
    ~ZstdDecoder() override {
        if (stream_ != nullptr) ZSTD_freeDStream(stream_);
    }
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    Status feed(const unsigned char* data, std::size_t size) override {
        if (failure_.status() != Status::ok) return failure_.status();
        ZSTD_inBuffer in = {data, size, 0};
        while (in.pos < in.size || !flushed_) {
            Room room = sink_.reserve(detail::kRoomStep);
            if (room.data == nullptr) return failure_.out_of_memory();
            ZSTD_outBuffer out = {room.data, room.size, 0};
            const std::size_t before = in.pos;
            size_t rc = ZSTD_decompressStream(stream_, &out, &in);
            sink_.commit(out.pos);
            if (ZSTD_isError(rc)) return refused(rc);
            // 0: a frame ended and all of it is out. Otherwise the library
            // is within a frame, or at the start of the next one.
            if (rc == 0) {
                between_frames_ = true;
            } else if (in.pos > before) {
                between_frames_ = false;
            }
            // Output that did not fit waits in the library for more room.
            flushed_ = out.pos < out.size;
        }
        return Status::ok;
    }

    Status finish() override {
        if (failure_.status() != Status::ok) return failure_.status();
        if (between_frames_) return Status::ok;
        return failure_.cut_short();
    }

    const char* why() const override { return failure_.why(); }

private:
    Status refused(size_t rc) {
        if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) return failure_.out_of_memory();
        return failure_.corrupt(ZSTD_getErrorName(rc));
    }

    Sink& sink_;
    ZSTD_DStream* stream_;
    bool between_frames_ = true;  // no byte yet, or the last frame ended
    bool flushed_ = true;         // no output waits in the library
    detail::Failure failure_;
};

}  // namespace

std::unique_ptr<Decoder> detail::make_zstd_decoder(Sink& sink) {
    return std::unique_ptr<Decoder>(new (std::nothrow) ZstdDecoder(sink));
}

}  // namespace wire
}  // namespace crawlspan

#endif
