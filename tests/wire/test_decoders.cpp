// The content decoders of src/wire/ on their own: every coding decoded from
// streams that the libraries' own encoders make, fed whole and in pieces of
// every size; streams cut short, corrupt, followed by other bytes; stacked
// lists; the cap; a sink that runs out of room; the Content-Encoding parser.
#include <Python.h>

#include <gtest/gtest.h>
#include <zlib.h>
#if CRAWLSPAN_HAVE_BROTLI && CRAWLSPAN_TEST_BROTLI_ENCODER
#include <brotli/encode.h>
#endif
#if CRAWLSPAN_HAVE_ZSTD
#include <zstd.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../src/wire/content_decoder.hpp"
#include "../../src/wire/decoder.hpp"
#include "../../src/wire/sink.hpp"

namespace {

using crawlspan::wire::Coding;
using crawlspan::wire::CodingList;
using crawlspan::wire::ContentDecoder;
using crawlspan::wire::Listed;
using crawlspan::wire::Room;
using crawlspan::wire::Sink;
using crawlspan::wire::Status;
using crawlspan::wire::StringSink;

// --- what the encoders make ----------------------------------------------------

// Text that compresses as pages do, with runs of noise that do not: `size`
// bytes, the same every run.
std::string page_text(std::size_t size) {
    // clang-format off
    static const char* const kWords[] = {"<div class=\"item\">", "the", "quick", "brown",
                                         "fox", "jumps", "over", "lazy", "dog", "</div>\n",
                                         "caf\xc3\xa9", "\xe2\x82\xac", "<p>", "</p>"};
    // clang-format on
    std::string text;
    // The fixed seed makes the text repeat from run to run, so a failure can be reproduced.
    unsigned long seed = 12345;
    while (text.size() < size) {
        seed = seed * 1103515245 + 12345;
        unsigned pick = (seed >> 16) % 40;
        // 14 of the 40 picks add a word and a space; the other 26 add one raw byte, the noise that
        // compresses badly.
        if (pick < 14) {
            text += kWords[pick];
            text += ' ';
        } else {
            text += static_cast<char>((seed >> 8) & 0xff);
        }
    }
    // The last word may have run past `size`.
    text.resize(size);
    return text;
}

// `window_bits` chooses the wrapping: 16 + MAX_WBITS writes gzip, MAX_WBITS writes zlib, and
// -MAX_WBITS writes raw deflate with neither header nor trailer.
std::string zlib_encode(const std::string& data, int window_bits) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound covers the worst case, so the single deflate call with Z_FINISH below must
    // reach Z_STREAM_END; there is no loop to supply more output.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gzip_encode(const std::string& data) { return zlib_encode(data, 16 + MAX_WBITS); }

// Brotli's encoder is a library apart from its decoder, so a build may decode br and still have no
// means to make a test stream of it.
bool can_encode(Coding coding) {
    switch (coding) {
        case Coding::br:
#if CRAWLSPAN_HAVE_BROTLI && CRAWLSPAN_TEST_BROTLI_ENCODER
            return true;
#else
            return false;
#endif
        case Coding::zstd: return CRAWLSPAN_HAVE_ZSTD != 0;
        default: return true;
    }
}

// A coding without an encoder fails the running test instead of giving an empty body that would
// pass for a stream of no bytes. Callers therefore ask can_encode() first.
std::string encode(Coding coding, const std::string& data) {
    switch (coding) {
        case Coding::gzip: return gzip_encode(data);
        case Coding::deflate: return zlib_encode(data, MAX_WBITS);
        case Coding::br: {
#if CRAWLSPAN_HAVE_BROTLI && CRAWLSPAN_TEST_BROTLI_ENCODER
            // `size` goes in as the capacity of `out` and comes back as the length written, hence
            // the resize after the call.
            std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
            std::string out(size, '\0');
            EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                              data.size(),
                                              reinterpret_cast<const uint8_t*>(data.data()), &size,
                                              reinterpret_cast<uint8_t*>(&out[0])));
            out.resize(size);
            return out;
#else
            break;
#endif
        }
        case Coding::zstd: {
#if CRAWLSPAN_HAVE_ZSTD
            std::string out(ZSTD_compressBound(data.size()), '\0');
            std::size_t size = ZSTD_compress(&out[0], out.size(), data.data(), data.size(), 9);
            EXPECT_FALSE(ZSTD_isError(size));
            out.resize(size);
            return out;
#else
            break;
#endif
        }
        case Coding::identity: return data;
    }
    ADD_FAILURE() << "no encoder for " << crawlspan::wire::coding_name(coding);
    return std::string();
}

// The codings of the tests, with the raw form of deflate beside the zlib one.
struct Form {
    const char* name;
    Coding coding;
    // A plain function pointer: the lambdas in the table capture nothing, so they convert to it.
    // `coding` is what the decoder is told, which is why raw deflate and zlib share
    // Coding::deflate.
    std::string (*make)(const std::string&);
};
const Form kForms[] = {
    {"gzip", Coding::gzip, [](const std::string& d) { return encode(Coding::gzip, d); }},
    {"deflate", Coding::deflate, [](const std::string& d) { return encode(Coding::deflate, d); }},
    {"raw deflate", Coding::deflate,
     [](const std::string& d) { return zlib_encode(d, -MAX_WBITS); }},
    {"br", Coding::br, [](const std::string& d) { return encode(Coding::br, d); }},
    {"zstd", Coding::zstd, [](const std::string& d) { return encode(Coding::zstd, d); }},
    {"identity", Coding::identity, [](const std::string& d) { return d; }},
};

// A round trip needs both halves: a decoder in the build and an encoder to make its input.
bool usable(const Form& form) {
    return crawlspan::wire::decodes(form.coding) && can_encode(form.coding);
}

// --- decoding ------------------------------------------------------------------

CodingList list_of(std::initializer_list<Coding> codings) {
    CodingList list;
    // `count` is not checked against kMaxCodings here, so a caller must pass at most 8 codings.
    for (Coding c : codings) list.codings[list.count++] = c;
    return list;
}

struct Decoded {
    Status status;
    std::string out;
    // A copy, since the text that ContentDecoder::why() points to lasts only as long as the
    // decoder.
    std::string why;
    Coding failed;
};

// The body fed in pieces of `piece` bytes (0: whole), then its end.
Decoded decode(const CodingList& list, const std::string& body, std::size_t piece = 0,
               std::size_t cap = crawlspan::wire::kNoCap) {
    Decoded d{Status::ok, std::string(), std::string(), Coding::identity};
    std::size_t decoded = 0;
    {
        // The inner block ends the decoder first, then the sink, as the sink must outlive it. The
        // sink's destructor trims `d.out` of reserved bytes, so the string is exact only after the
        // block.
        StringSink sink(d.out);
        ContentDecoder decoder(list, sink, cap);
        std::size_t step = piece ? piece : std::max<std::size_t>(body.size(), 1);
        const unsigned char* data = reinterpret_cast<const unsigned char*>(body.data());
        // Feeding stops at the first answer that is not ok, and finish() is then skipped, so
        // `status` holds the first failure. An empty body goes straight to finish().
        for (std::size_t at = 0; at < body.size() && d.status == Status::ok; at += step)
            d.status = decoder.feed(data + at, std::min(step, body.size() - at));
        if (d.status == Status::ok) d.status = decoder.finish();
        decoded = decoder.size();
        d.why = decoder.why();
        d.failed = decoder.failed_coding();
    }
    // Checked after failures too: the decoder's own count must match the bytes the sink kept, even
    // when decoding stopped halfway.
    EXPECT_EQ(decoded, d.out.size());
    return d;
}

// Identity goes in as a list of one entry here, not as an empty list, so its own decoder is
// exercised.
Decoded decode(Coding coding, const std::string& body, std::size_t piece = 0) {
    return decode(list_of({coding}), body, piece);
}

const std::string& big_text() {
    // Built once and shared by the tests. At 300 KiB it needs many rooms of kRoomStep (16 KiB), so
    // decoders have to ask the sink again and again.
    static const std::string text = page_text(300 * 1024);
    return text;
}

// --- one coding ----------------------------------------------------------------

TEST(Decoder, EveryCodingWholeAndInPiecesOfEverySize) {
    const std::string small = page_text(20 * 1024);
    for (const Form& form : kForms) {
        if (!usable(form)) continue;
        SCOPED_TRACE(form.name);
        const std::string body = form.make(big_text());
        // 0 feeds the body whole; 16 * 1024 + 1 is one byte more than the room a decoder asks for
        // at a time.
        for (std::size_t piece : {0, 3, 1000, 16 * 1024 + 1, 65536}) {
            Decoded d = decode(form.coding, body, piece);
            EXPECT_EQ(d.status, Status::ok) << piece << ": " << d.why;
            // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of 300 KiB.
            EXPECT_TRUE(d.out == big_text()) << piece;
        }
        // A byte at a time, on a shorter page.
        Decoded d = decode(form.coding, form.make(small), 1);
        EXPECT_EQ(d.status, Status::ok) << d.why;
        EXPECT_TRUE(d.out == small);
    }
}

TEST(Decoder, NoBytesAtAllIsAnEmptyPage) {
    for (const Form& form : kForms) {
        // Only the decoder is needed, as no stream is made. The raw deflate form repeats the zlib
        // one here, since both bodies are empty.
        if (!crawlspan::wire::decodes(form.coding)) continue;
        Decoded d = decode(form.coding, std::string());
        EXPECT_EQ(d.status, Status::ok) << form.name;
        EXPECT_EQ(d.out, "") << form.name;
    }
}

TEST(Decoder, AStreamCutShortIsCorruptWhereverItIsCut) {
    const std::string text = page_text(40 * 1024);
    for (const Form& form : kForms) {
        // Identity has no end mark, so a shortened body cannot be told from a whole one.
        if (!usable(form) || form.coding == Coding::identity) continue;
        SCOPED_TRACE(form.name);
        const std::string body = form.make(text);
        // Within the header, the data, the trailer (gzip's CRC and size,
        // zlib's Adler-32, zstd's checksum), one byte short of the end.
        for (std::size_t keep : {std::size_t(1), std::size_t(2), std::size_t(9), body.size() / 2,
                                 body.size() - 5, body.size() - 1}) {
            for (std::size_t piece : {std::size_t(0), std::size_t(1)}) {
                Decoded d = decode(form.coding, body.substr(0, keep), piece);
                EXPECT_EQ(d.status, Status::corrupt) << keep;
                // A prefix is valid as far as it goes, so the reason must be the cut and not a
                // complaint from the library. For deflate without output yet, finish() first reads
                // the kept bytes as raw; if that fails, cut_short() replaces the reason it
                // recorded.
                EXPECT_EQ(d.why, "the stream is cut short") << keep;
                EXPECT_EQ(d.failed, form.coding);
            }
        }
    }
}

TEST(Decoder, CorruptStreamsSayWhy) {
    std::string gzip_bad_crc = gzip_encode(page_text(5000));
    // A gzip trailer is 4 bytes of CRC, then 4 of length. The sixth byte from the end is the CRC's
    // third, so the data decodes and only the check fails.
    gzip_bad_crc[gzip_bad_crc.size() - 6] ^= 0x55;
    std::string zlib_bad_check = zlib_encode(page_text(5000), MAX_WBITS);
    // zlib's stream ends in a 4-byte Adler-32; the second byte from the end lies within it.
    zlib_bad_check[zlib_bad_check.size() - 2] ^= 0x55;
    // In the deflate case without a valid form, 00 67 fails zlib's header check (103 is no
    // multiple of 31). Read as raw, 00 opens a stored block whose length bytes are "ga" and whose
    // complement should follow, but "rb" does not match, which gives the expected reason.
    const struct {
        Coding coding;
        std::string body;
        const char* why;
    } cases[] = {
        {Coding::gzip, "this is not gzip data at all\n",
         "the stream is corrupt (incorrect header check)"},
        {Coding::gzip, gzip_bad_crc, "the stream is corrupt (incorrect data check)"},
        {Coding::deflate, zlib_bad_check, "the stream is corrupt (incorrect data check)"},
        // Neither zlib nor raw deflate: the raw reading's verdict.
        {Coding::deflate, std::string("\x00garbage\xff\xfe", 10),
         "the stream is corrupt (invalid stored block lengths)"},
        {Coding::br, "this is not br data at all\n", "the stream is corrupt (PADDING_1)"},
        {Coding::zstd, "this is not zstd data\n",
         "the stream is corrupt (Unknown frame descriptor)"},
    };
    for (const auto& c : cases) {
        if (!crawlspan::wire::decodes(c.coding)) continue;
        // Byte by byte, the deflate case fails as zlib at its second byte, and the raw reading
        // then carries on with the pieces that follow. The message must be the same as for the
        // whole body.
        for (std::size_t piece : {std::size_t(0), std::size_t(1)}) {
            Decoded d = decode(c.coding, c.body, piece);
            EXPECT_EQ(d.status, Status::corrupt) << c.why;
            EXPECT_EQ(d.why, c.why);
        }
    }
}

TEST(Decoder, AFailureStaysTheAnswer) {
    std::string out;
    StringSink sink(out);
    // Made directly, not through ContentDecoder, so it is the decoder's own memory of its failure
    // that is tested.
    auto decoder = crawlspan::wire::make_decoder(Coding::gzip, sink);
    ASSERT_TRUE(decoder);
    const std::string bad = "not gzip";
    const std::string good = gzip_encode("fine");
    auto bytes = [](const std::string& s) {
        return reinterpret_cast<const unsigned char*>(s.data());
    };
    EXPECT_EQ(decoder->feed(bytes(bad), bad.size()), Status::corrupt);
    // A valid stream must not revive the decoder: feed() answers from the recorded status before
    // zlib sees the bytes.
    EXPECT_EQ(decoder->feed(bytes(good), good.size()), Status::corrupt);
    EXPECT_EQ(decoder->finish(), Status::corrupt);
}

TEST(Decoder, GzipMembersFollowOneAnotherAndOtherBytesAreIgnored) {
    const std::string first = page_text(30000), second = "and a second member\n";
    // The third member is empty but still has a header and a trailer, so it must be read through
    // to its end although it adds no output.
    const std::string two = gzip_encode(first) + gzip_encode(second) + gzip_encode("");
    // Every piece size, so that a member's end and the next one's magic
    // (1f 8b) fall in every place of a piece.
    for (std::size_t piece : {0, 1, 2, 3, 7, 4096}) {
        Decoded d = decode(Coding::gzip, two, piece);
        EXPECT_EQ(d.status, Status::ok) << piece << d.why;
        EXPECT_TRUE(d.out == first + second) << piece;
    }
    const std::string one = gzip_encode(second);
    // Each tail fails to begin a member in its own way: a lone 1f is held for a byte that never
    // comes, 1f 8c is wrong at the second byte, and zeros and "<html>" at the first.
    for (const std::string& tail : {std::string("\x1f"), std::string("\x1f\x8c rest", 7),
                                    std::string("\0\0\0\0", 4), std::string("<html>")}) {
        for (std::size_t piece : {0, 1}) {
            Decoded d = decode(Coding::gzip, one + tail, piece);
            EXPECT_EQ(d.status, Status::ok) << piece;
            EXPECT_EQ(d.out, second);
        }
    }
    // A member that begins must end.
    Decoded d = decode(Coding::gzip, one + one.substr(0, 12));
    EXPECT_EQ(d.status, Status::corrupt);
    EXPECT_EQ(d.why, "the stream is cut short");
}

TEST(Decoder, DeflateTellsZlibFromRaw) {
    const std::string text = page_text(50000);
    // A raw stream whose header happens to read as zlib's fails as zlib
    // before any output, and is read again as raw: a stored block of 29
    // bytes begins 08 1d, a valid zlib header.
    std::string stored("\x08\x1d\x00\xe2\xff", 5);
    const std::string payload = text.substr(0, 29);
    stored += payload;
    // The stored block lacks the final bit, so an empty raw stream follows to end the whole.
    stored += zlib_encode("", -MAX_WBITS);
    const struct {
        std::string body;
        std::string text;
    } cases[] = {
        {zlib_encode(text, MAX_WBITS), text},
        {zlib_encode(text, -MAX_WBITS), text},
        {zlib_encode("", MAX_WBITS), ""},
        {zlib_encode("", -MAX_WBITS), ""},
        {stored, payload},
        // Bytes after the end are ignored.
        {zlib_encode(text, MAX_WBITS) + "trailing", text},
    };
    for (const auto& c : cases) {
        // 2048 is the number of bytes the decoder keeps for a second reading (kSniffBytes); 2049
        // makes a piece that has to be split at that limit.
        for (std::size_t piece : {0, 1, 5, 2048, 2049}) {
            Decoded d = decode(Coding::deflate, c.body, piece);
            EXPECT_EQ(d.status, Status::ok) << piece << ": " << d.why;
            EXPECT_TRUE(d.out == c.text) << piece;
        }
    }
}

#if CRAWLSPAN_HAVE_ZSTD
std::string zstd_frame(const std::string& data, int window_log, bool known_size) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
    ZSTD_inBuffer in = {data.data(), data.size(), 0};
    ZSTD_outBuffer o = {&out[0], out.size(), 0};
    // With a known size zstd may shrink the window to fit the data, and a text of 4096 bytes would
    // then not declare the large window the test below needs.
    if (known_size) ZSTD_CCtx_setPledgedSrcSize(cctx, data.size());
    // Fed in one call after another, with no size given: the frame keeps
    // the window it was told.
    EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue)));
    // With ZSTD_e_end the call returns how many bytes still wait to be written; 0 means the frame
    // is complete.
    while (ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end) != 0) {
    }
    out.resize(o.pos);
    ZSTD_freeCCtx(cctx);
    return out;
}

TEST(Decoder, ZstdFramesFollowOneAnother) {
    const std::string a = page_text(70000), b = "the second frame";
    // A skippable frame: its magic number, a little-endian length of 4, then 4 bytes of content.
    // It decodes to nothing, so the expected output is just `a + b`.
    std::string skippable("\x50\x2a\x4d\x18\x04\x00\x00\x00skip", 12);
    const std::string body =
        encode(Coding::zstd, a) + skippable + zstd_frame(b, 20, false) + encode(Coding::zstd, "");
    // Pieces of 1 and 4 bytes split the frame headers, so a frame's end and the next one's start
    // arrive in separate calls.
    for (std::size_t piece : {0, 1, 4, 1000}) {
        Decoded d = decode(Coding::zstd, body, piece);
        EXPECT_EQ(d.status, Status::ok) << piece << ": " << d.why;
        EXPECT_TRUE(d.out == a + b) << piece;
    }
    // Anything else after a frame is no frame.
    Decoded d = decode(Coding::zstd, encode(Coding::zstd, b) + "<html>");
    EXPECT_EQ(d.status, Status::corrupt);
    EXPECT_EQ(d.why, "the stream is corrupt (Unknown frame descriptor)");
}

TEST(Decoder, ZstdWindowsPast8MiBAreRefused) {
    const std::string text = page_text(4096);
    // 2^23 bytes is 8 MiB, exactly the limit the decoder sets, and is accepted; 24 asks for 16
    // MiB. The text is 4096 bytes in both, so it is the declared window that counts and not the
    // size of the data.
    Decoded fits = decode(Coding::zstd, zstd_frame(text, 23, false));
    EXPECT_EQ(fits.status, Status::ok) << fits.why;
    EXPECT_TRUE(fits.out == text);
    Decoded large = decode(Coding::zstd, zstd_frame(text, 24, false));
    EXPECT_EQ(large.status, Status::corrupt);
    EXPECT_EQ(large.why, "the stream is corrupt (Frame requires too much memory for decoding)");
}
#endif

// --- a sink that runs out ------------------------------------------------------

// Gives room for `budget` bytes in all, then none.
class ShortSink final : public Sink {
public:
    explicit ShortSink(std::size_t budget) : budget_(budget) {}
    Room reserve(std::size_t want) override {
        // Cannot wrap below zero: a room is never larger than what is left, and a commit is at
        // most the room's size.
        std::size_t left = budget_ - used_;
        if (left == 0) return Room{nullptr, 0};
        // Grown to the full budget at the first call; later calls change nothing, so the memory
        // does not move.
        buffer_.resize(budget_);
        return Room{reinterpret_cast<unsigned char*>(&buffer_[used_]),
                    std::min(left, std::max<std::size_t>(want, 1))};
    }
    void commit(std::size_t n) override { used_ += n; }
    // Committed bytes only, without the reserved rest of the buffer.
    std::string out() const { return buffer_.substr(0, used_); }

private:
    std::size_t budget_, used_ = 0;
    std::string buffer_;
};

TEST(Decoder, ASinkWithoutRoomStopsEveryCoding) {
    for (const Form& form : kForms) {
        if (!usable(form)) continue;
        SCOPED_TRACE(form.name);
        const std::string body = form.make(big_text());
        // Each budget is below the 300 KiB of output: 0 fails at the first reserve, 1 after a
        // single byte, and 70000 in the middle of the stream.
        for (std::size_t budget : {0, 1, 70000}) {
            ShortSink sink(budget);
            ContentDecoder decoder(list_of({form.coding}), sink);
            Status s =
                decoder.feed(reinterpret_cast<const unsigned char*>(body.data()), body.size());
            if (s == Status::ok) s = decoder.finish();
            // Running out of room must not be reported as corrupt, although the stream was left
            // unfinished.
            EXPECT_EQ(s, Status::no_memory) << budget;
            EXPECT_EQ(std::string(decoder.why()), "out of memory");
            // What did reach the sink must be a true beginning of the text.
            EXPECT_TRUE(big_text().compare(0, sink.out().size(), sink.out()) == 0) << budget;
        }
    }
}

// --- lists ---------------------------------------------------------------------

TEST(ContentDecoder, StackedCodingsAreUndoneLastFirst) {
    const std::string text = page_text(100 * 1024);
    const std::vector<std::vector<Coding>> stacks = {
        {Coding::gzip, Coding::br},
        {Coding::zstd, Coding::gzip},
        {Coding::br, Coding::zstd},
        {Coding::deflate, Coding::zstd, Coding::gzip},
        {Coding::gzip, Coding::gzip, Coding::gzip, Coding::gzip},
        {Coding::br, Coding::deflate, Coding::zstd, Coding::gzip, Coding::br},
    };
    for (const auto& stack : stacks) {
        // One coding missing from the build makes the whole stack impossible to test.
        if (!std::all_of(stack.begin(), stack.end(),
                         [](Coding c) { return crawlspan::wire::decodes(c) && can_encode(c); }))
            continue;
        std::string body = text;
        CodingList list;
        std::string name;
        for (Coding c : stack) {
            // Encoded in the order of the list, as a server would apply them, so the last coding
            // is the outermost layer.
            body = encode(c, body);
            list.codings[list.count++] = c;
            name += std::string(name.empty() ? "" : ", ") + crawlspan::wire::coding_name(c);
        }
        SCOPED_TRACE(name);
        for (std::size_t piece : {0, 1, 777}) {
            Decoded d = decode(list, body, piece);
            EXPECT_EQ(d.status, Status::ok) << piece << ": " << d.why;
            EXPECT_TRUE(d.out == text) << piece;
        }
        // The body cut short: the first coding undone fails first.
        Decoded cut = decode(list, body.substr(0, body.size() - 3));
        EXPECT_EQ(cut.status, Status::corrupt);
        EXPECT_EQ(cut.failed, stack.back());
        // A corrupt stream within: the coding it belongs to is named.
        std::string inner = encode(stack.back(), "not a stream of the coding below");
        Decoded bad = decode(list, inner);
        EXPECT_EQ(bad.status, Status::corrupt);
        EXPECT_EQ(bad.failed, stack[stack.size() - 2]);
    }
}

TEST(ContentDecoder, TheCapStopsAtItsSizeApartFromCorrupt) {
    const std::string text = page_text(200 * 1024);
    const std::vector<CodingList> lists = {list_of({}), list_of({Coding::gzip}),
                                           list_of({Coding::deflate, Coding::gzip})};
    for (const CodingList& list : lists) {
        std::string body = text;
        for (int k = 0; k < list.count; ++k) body = encode(list.codings[k], body);
        for (std::size_t piece : {0, 1000}) {
            // A cap equal to the decoded size is not passed: too_large needs one byte more.
            Decoded exact = decode(list, body, piece, text.size());
            EXPECT_EQ(exact.status, Status::ok) << exact.why;
            EXPECT_TRUE(exact.out == text);
            for (std::size_t cap :
                 {std::size_t(0), std::size_t(1), text.size() / 3, text.size() - 1}) {
                Decoded d = decode(list, body, piece, cap);
                EXPECT_EQ(d.status, Status::too_large) << cap;
                EXPECT_EQ(d.why, "the decoded body passes the cap");
                // The bytes that fit are still delivered: with a cap of 1 the output is the first
                // byte of the text, with a cap of 0 it is empty.
                EXPECT_TRUE(d.out == text.substr(0, cap)) << cap;
            }
        }
    }
    // An empty page passes a cap of 0.
    EXPECT_EQ(decode(list_of({Coding::gzip}), gzip_encode(""), 0, 0).status, Status::ok);
}

TEST(ContentDecoder, TheHeaderValueAsABrowserReadsIt) {
    // A name has to match the whole entry, so a parameter, an inner space or an extra digit makes
    // it unknown, and one unknown entry spoils the list. Eight codings fill kMaxCodings; the ninth
    // makes the answer unknown.
    const struct {
        const char* value;
        Listed listed;
        std::vector<Coding> codings;
    } cases[] = {
        {"", Listed::nothing, {}},
        {" , ,", Listed::nothing, {}},
        {"identity", Listed::nothing, {}},
        {"gzip", Listed::codings, {Coding::gzip}},
        {" X-GZip\t", Listed::codings, {Coding::gzip}},
        {"Deflate", Listed::codings, {Coding::deflate}},
        {"gzip, br", Listed::codings, {Coding::gzip, Coding::br}},
        {"gzip,,identity ,\tzstd", Listed::codings, {Coding::gzip, Coding::zstd}},
        {"gzip, compress", Listed::unknown, {}},
        {"gzip;q=1", Listed::unknown, {}},
        {"gz ip", Listed::unknown, {}},
        {"gzip2", Listed::unknown, {}},
        {"\xc3\xa9", Listed::unknown, {}},
        {"gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip", Listed::codings,
         std::vector<Coding>(8, Coding::gzip)},
        {"gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip", Listed::unknown, {}},
    };
    for (const auto& c : cases) {
        CodingList list;
        std::vector<Coding> codings = c.codings;
        Listed listed = c.listed;
        // A coding this build lacks leaves the body as received.
        for (Coding coding : codings) {
            // "gzip, br" in a build without brotli is expected to be unknown, gzip included, and
            // the list to come back empty.
            if (!crawlspan::wire::decodes(coding)) listed = Listed::unknown;
        }
        if (listed == Listed::unknown) codings.clear();
        EXPECT_EQ(crawlspan::wire::parse_content_encoding(c.value, std::strlen(c.value), &list),
                  listed)
            << c.value;
        // Compared for each answer, so a list partly filled before an unknown coding turned up
        // would fail here.
        EXPECT_EQ(std::vector<Coding>(list.codings, list.codings + list.count), codings) << c.value;
    }
}

TEST(ContentDecoder, WhatTheBuildDecodes) {
    auto decoded = crawlspan::wire::decoded_codings();
    std::vector<std::string> names;
    for (int i = 0; i < decoded.count; ++i)
        names.push_back(crawlspan::wire::coding_name(decoded.first[i]));
    // Compared as a sequence, so the order of the table is tested along with its contents: gzip,
    // deflate, br, zstd.
    std::vector<std::string> expected = {"gzip", "deflate"};
    if (CRAWLSPAN_HAVE_BROTLI) expected.push_back("br");
    if (CRAWLSPAN_HAVE_ZSTD) expected.push_back("zstd");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(crawlspan::wire::decodes(Coding::br), CRAWLSPAN_HAVE_BROTLI != 0);
    EXPECT_EQ(crawlspan::wire::decodes(Coding::zstd), CRAWLSPAN_HAVE_ZSTD != 0);
    std::string out;
    StringSink sink(out);
    // The temporary decoder is gone by the end of the statement, before `sink`, which it must not
    // outlive.
    EXPECT_EQ(crawlspan::wire::make_decoder(Coding::br, sink) != nullptr,
              CRAWLSPAN_HAVE_BROTLI != 0);
}

}  // namespace
