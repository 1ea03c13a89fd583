// gzip and deflate through the system's zlib.
#include <Python.h>

#include "decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace crawlspan {
namespace wire {

namespace {

constexpr int kGzipBits = 16 + MAX_WBITS;  // a gzip member, its header and trailer checked
constexpr int kZlibBits = MAX_WBITS;
constexpr int kRawBits = -MAX_WBITS;
// How much of a deflate body is kept, until its first output, to be read
// again as raw deflate if it fails as zlib.
constexpr std::size_t kSniffBytes = 2048;

const char kNoMemory[] = "out of memory";

class ZlibDecoder final : public Decoder {
public:
    ZlibDecoder(Coding coding, Sink& sink) : sink_(sink), gzip_(coding == Coding::gzip) {
        std::memset(&z_, 0, sizeof z_);
        int rc = inflateInit2(&z_, gzip_ ? kGzipBits : kZlibBits);
        if (rc == Z_OK) {
            live_ = true;
        } else {
            failure_.out_of_memory();
        }
        sniffing_ = !gzip_;
    }
    ~ZlibDecoder() override {
        if (live_) inflateEnd(&z_);
    }
    ZlibDecoder(const ZlibDecoder&) = delete;
    ZlibDecoder& operator=(const ZlibDecoder&) = delete;

    Status feed(const unsigned char* data, std::size_t size) override {
        if (failure_.status() != Status::ok) return failure_.status();
        return gzip_ ? feed_gzip(data, size) : feed_deflate(data, size);
    }

    Status finish() override {
        if (failure_.status() != Status::ok) return failure_.status();
        if (!started_ || ended_ || ignoring_) return Status::ok;
        // Not ended as zlib, nor failed, before any output: perhaps a raw
        // stream. When it does not end as raw either, it is cut short as
        // zlib reads it.
        if (sniffing_ && !produced_ && read_again_as_raw() && ended_) return Status::ok;
        return failure_.cut_short();
    }

    const char* why() const override { return failure_.why(); }

private:
    // Runs inflate over the piece until it is all taken or the stream (the
    // gzip member) ends; *used: the bytes taken. Failures are not recorded
    // here: deflate may still try raw.
    Status inflate_piece(const unsigned char* data, std::size_t size, std::size_t* used,
                         const char** reason) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(size);
        started_ = started_ || size > 0;
        for (;;) {
            Room room = sink_.reserve(detail::kRoomStep);
            if (room.data == nullptr) {
                *reason = kNoMemory;
                return Status::no_memory;
            }
            const uInt avail = static_cast<uInt>(std::min(room.size, detail::kMaxPiece));
            z_.next_out = room.data;
            z_.avail_out = avail;
            int rc = inflate(&z_, Z_NO_FLUSH);
            const std::size_t produced = avail - z_.avail_out;
            sink_.commit(produced);
            produced_ = produced_ || produced > 0;
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            if (rc == Z_MEM_ERROR) {
                *reason = kNoMemory;
                return Status::no_memory;
            }
            if (rc == Z_NEED_DICT) {
                *reason = "it needs a preset dictionary";
                return Status::corrupt;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                *reason = z_.msg;
                return Status::corrupt;
            }
            // Everything taken, and room left over: no output is pending.
            if (z_.avail_in == 0 && z_.avail_out != 0) break;
        }
        *used = size - z_.avail_in;
        return Status::ok;
    }

    Status feed_gzip(const unsigned char* data, std::size_t size) {
        static const unsigned char kMagic[2] = {0x1f, 0x8b};
        while (size > 0 && !ignoring_) {
            if (ended_) {
                // Another member, or bytes to ignore (a first 1f waits for
                // the next byte).
                if (!held_magic_ && data[0] != kMagic[0]) break;
                if (!held_magic_ && size == 1) {
                    held_magic_ = true;
                    return Status::ok;
                }
                if (data[held_magic_ ? 0 : 1] != kMagic[1]) break;
                if (inflateReset(&z_) != Z_OK) return failure_.corrupt(z_.msg);
                ended_ = false;
                if (held_magic_) {
                    held_magic_ = false;
                    std::size_t used;
                    const char* reason = nullptr;
                    Status s = inflate_piece(kMagic, 1, &used, &reason);
                    if (s != Status::ok)
                        return s == Status::corrupt ? failure_.corrupt(reason)
                                                    : failure_.stop(s, reason);
                }
            }
            std::size_t used;
            const char* reason = nullptr;
            Status s = inflate_piece(data, std::min(size, detail::kMaxPiece), &used, &reason);
            if (s != Status::ok)
                return s == Status::corrupt ? failure_.corrupt(reason) : failure_.stop(s, reason);
            data += used;
            size -= used;
        }
        if (size > 0) ignoring_ = true;
        return Status::ok;
    }

    Status feed_deflate(const unsigned char* data, std::size_t size) {
        while (size > 0 && !ended_) {
            std::size_t n = std::min(size, detail::kMaxPiece);
            if (sniffing_) {
                n = std::min(n, kSniffBytes - kept_);
                std::memcpy(kept_bytes_ + kept_, data, n);
                kept_ += n;
            }
            std::size_t used;
            const char* reason = nullptr;
            Status s = inflate_piece(data, n, &used, &reason);
            if (s == Status::corrupt && sniffing_ && !produced_) {
                if (!read_again_as_raw()) return failure_.status();
            } else if (s != Status::ok) {
                return s == Status::corrupt ? failure_.corrupt(reason) : failure_.stop(s, reason);
            }
            if (sniffing_ && (produced_ || ended_ || kept_ == kSniffBytes)) sniffing_ = false;
            data += n;
            size -= n;
        }
        return Status::ok;
    }

    // The bytes kept so far, read again as raw deflate; false when that
    // fails too (recorded).
    bool read_again_as_raw() {
        sniffing_ = false;
        ended_ = false;
        if (inflateReset2(&z_, kRawBits) != Z_OK) {
            failure_.corrupt(z_.msg);
            return false;
        }
        std::size_t used;
        const char* reason = nullptr;
        Status s = inflate_piece(kept_bytes_, kept_, &used, &reason);
        if (s == Status::ok) return true;
        if (s == Status::corrupt) {
            failure_.corrupt(reason);
        } else {
            failure_.stop(s, reason);
        }
        return false;
    }

    Sink& sink_;
    z_stream z_;
    const bool gzip_;
    bool live_ = false;
    bool started_ = false;     // some byte went to inflate
    bool produced_ = false;    // some output came out
    bool ended_ = false;       // the stream (gzip: the member) ended
    bool ignoring_ = false;    // gzip: the bytes after the last member
    bool held_magic_ = false;  // gzip: a 1f after a member, waiting for the next byte
    bool sniffing_;            // deflate: read as zlib, the bytes kept
    detail::Failure failure_;
    std::size_t kept_ = 0;
    unsigned char kept_bytes_[kSniffBytes];
};

}  // namespace

std::unique_ptr<Decoder> detail::make_zlib_decoder(Coding gzip_or_deflate, Sink& sink) {
    return std::unique_ptr<Decoder>(new (std::nothrow) ZlibDecoder(gzip_or_deflate, sink));
}

}  // namespace wire
}  // namespace crawlspan
