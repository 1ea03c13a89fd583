// br through the system's libbrotlidec, where the build has it.
#include <Python.h>

#include "decoder.hpp"

#if CRAWLSPAN_HAVE_BROTLI

#include <brotli/decode.h>

#include <cstdio>
#include <new>

namespace crawlspan {
namespace wire {

namespace {

class BrotliDecoder final : public Decoder {
public:
    explicit BrotliDecoder(Sink& sink)
        : sink_(sink), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
        if (state_ == nullptr) failure_.out_of_memory();
    }
    ~BrotliDecoder() override {
        if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
    }
    BrotliDecoder(const BrotliDecoder&) = delete;
    BrotliDecoder& operator=(const BrotliDecoder&) = delete;

    Status feed(const unsigned char* data, std::size_t size) override {
        if (failure_.status() != Status::ok) return failure_.status();
        started_ = started_ || size > 0;
        // The bytes after the end of the stream are ignored.
        while (!ended_) {
            Room room = sink_.reserve(detail::kRoomStep);
            if (room.data == nullptr) return failure_.out_of_memory();
            std::size_t avail_out = room.size;
            uint8_t* next_out = room.data;
            BrotliDecoderResult result =
                BrotliDecoderDecompressStream(state_, &size, &data, &avail_out, &next_out, nullptr);
            sink_.commit(room.size - avail_out);
            switch (result) {
                case BROTLI_DECODER_RESULT_SUCCESS: ended_ = true; break;
                case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return Status::ok;
                case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
                default: return refused();
            }
        }
        return Status::ok;
    }

    Status finish() override {
        if (failure_.status() != Status::ok) return failure_.status();
        if (!started_ || ended_) return Status::ok;
        return failure_.cut_short();
    }

    const char* why() const override { return failure_.why(); }

private:
    // The library's error: out of memory, or a corrupt stream.
    Status refused() {
        const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_);
        if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
            code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES)
            return failure_.out_of_memory();
        return failure_.corrupt(BrotliDecoderErrorString(code));
    }

    Sink& sink_;
    BrotliDecoderState* state_;
    bool started_ = false;
    bool ended_ = false;
    detail::Failure failure_;
};

}  // namespace

std::unique_ptr<Decoder> detail::make_brotli_decoder(Sink& sink) {
    return std::unique_ptr<Decoder>(new (std::nothrow) BrotliDecoder(sink));
}

}  // namespace wire
}  // namespace crawlspan

#endif
