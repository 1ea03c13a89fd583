// The Content-Encoding list and its stack of decoders.
#include <Python.h>

#include "content_decoder.hpp"

#include <algorithm>
#include <new>

namespace crawlspan {
namespace wire {

namespace {

// What a stage hands the one below it at a time.
constexpr std::size_t kPipeBytes = 32 * 1024;

const char kNoMemory[] = "out of memory";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether `name` (of `size` characters) is `lower` in any letter case.
bool same_name(const char* name, std::size_t size, const char* lower) {
    std::size_t i = 0;
    for (; i < size && lower[i] != '\0'; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return i == size && lower[i] == '\0';
}

// The coding of one entry of the list; false for a coding of no known name.
bool coding_named(const char* name, std::size_t size, Coding* coding) {
    static const struct {
        const char* name;
        Coding coding;
    } kNames[] = {{"gzip", Coding::gzip}, {"x-gzip", Coding::gzip}, {"deflate", Coding::deflate},
                  {"br", Coding::br},     {"zstd", Coding::zstd},   {"identity", Coding::identity}};
    for (const auto& entry : kNames) {
        if (same_name(name, size, entry.name)) {
            *coding = entry.coding;
            return true;
        }
    }
    return false;
}

}  // namespace

Listed parse_content_encoding(const char* value, std::size_t size, CodingList* list) {
    list->count = 0;
    std::size_t start = 0;
    while (start <= size) {
        std::size_t end = start;
        while (end < size && value[end] != ',') ++end;
        std::size_t first = start, last = end;
        while (first < last && is_blank(value[first])) ++first;
        while (last > first && is_blank(value[last - 1])) --last;
        if (last > first) {
            Coding coding;
            if (!coding_named(value + first, last - first, &coding) || !decodes(coding) ||
                (coding != Coding::identity && list->count == kMaxCodings)) {
                list->count = 0;
                return Listed::unknown;
            }
            if (coding != Coding::identity) list->codings[list->count++] = coding;
        }
        start = end + 1;
    }
    return list->count > 0 ? Listed::codings : Listed::nothing;
}

// The cap on what reaches the caller's sink: the room it gives is cut to one
// byte past the cap, so that a decoder that would pass it shows it by
// committing that byte.
class ContentDecoder::Limit final : public Sink {
public:
    Limit(Sink& out, std::size_t cap) : out_(out), cap_(cap) {}

    Room reserve(std::size_t want) override {
        if (passed_) return Room{nullptr, 0};
        Room room = out_.reserve(want);
        const std::size_t left = cap_ - size_;
        if (room.data != nullptr && left < SIZE_MAX) room.size = std::min(room.size, left + 1);
        return room;
    }
    void commit(std::size_t n) override {
        if (n > cap_ - size_) {
            passed_ = true;
            n = cap_ - size_;
        }
        out_.commit(n);
        size_ += n;
    }

    Sink& out_;
    const std::size_t cap_;
    std::size_t size_ = 0;
    bool passed_ = false;
};

// One coding of the list: its decoder, and where its output goes: through a
// buffer of the stage's own into the stage below (the next coding to undo),
// or, for the last one undone, into the limit.
class ContentDecoder::Stage final : public Sink {
public:
    explicit Stage(Coding c) : coding(c) {}

    Room reserve(std::size_t /*want*/) override {
        if (below_answer != Status::ok) return Room{nullptr, 0};
        return Room{buffer.get(), kPipeBytes};
    }
    void commit(std::size_t n) override {
        if (n > 0 && below_answer == Status::ok)
            below_answer = below->decoder->feed(buffer.get(), n);
    }

    const Coding coding;
    std::unique_ptr<Decoder> decoder;
    Stage* below = nullptr;
    std::unique_ptr<unsigned char[]> buffer;
    Status below_answer = Status::ok;  // what the stage below answered its last piece
};

ContentDecoder::ContentDecoder(const CodingList& list, Sink& sink, std::size_t cap) {
    limit_.reset(new (std::nothrow) Limit(sink, cap));
    const int count = std::min(std::max(list.count, 0), kMaxCodings);
    bool made = limit_ != nullptr;
    // Stage k undoes the coding listed k-th; an empty list has one stage
    // that passes the bytes.
    for (int k = 0; made && k < std::max(count, 1); ++k) {
        Coding coding = count > 0 ? list.codings[k] : Coding::identity;
        stages_[k].reset(new (std::nothrow) Stage(coding));
        if (!stages_[k]) break;
        count_ = k + 1;
        Stage& stage = *stages_[k];
        if (k == 0) {
            stage.decoder = make_decoder(coding, *limit_);
        } else {
            stage.below = stages_[k - 1].get();
            stage.buffer.reset(new (std::nothrow) unsigned char[kPipeBytes]);
            if (stage.buffer) stage.decoder = make_decoder(coding, stage);
        }
        made = stage.decoder != nullptr;
    }
    if (!made || count_ < std::max(count, 1)) {
        failed_ = Status::no_memory;
        why_ = kNoMemory;
        if (count_ > 0) failed_coding_ = stages_[count_ - 1]->coding;
    }
}

ContentDecoder::~ContentDecoder() = default;

std::size_t ContentDecoder::size() const { return limit_ ? limit_->size_ : 0; }

// The answer of a call to the stage `top` (its own answer `own`): a failure
// further down shows above as a stage given no room, so the lowest failure
// is the one that counts.
Status ContentDecoder::settle(Status own, int top) {
    if (limit_->passed_) {
        failed_ = Status::too_large;
        failed_coding_ = stages_[0]->coding;
        why_ = "the decoded body passes the cap";
        return failed_;
    }
    for (int k = 1; k <= top; ++k) {
        Stage& stage = *stages_[k];
        if (stage.below_answer != Status::ok) {
            failed_ = stage.below_answer;
            failed_coding_ = stage.below->coding;
            why_ = stage.below->decoder->why();
            return failed_;
        }
    }
    if (own != Status::ok) {
        failed_ = own;
        failed_coding_ = stages_[top]->coding;
        why_ = stages_[top]->decoder->why();
    }
    return own;
}

Status ContentDecoder::feed(const unsigned char* data, std::size_t size) {
    if (failed_ != Status::ok) return failed_;
    return settle(stages_[count_ - 1]->decoder->feed(data, size), count_ - 1);
}

Status ContentDecoder::finish() {
    if (failed_ != Status::ok) return failed_;
    // The first coding undone ends first; what it flushes reaches the
    // stages below before they end in turn.
    for (int k = count_ - 1; k >= 0; --k) {
        Status s = settle(stages_[k]->decoder->finish(), k);
        if (s != Status::ok) return s;
    }
    return Status::ok;
}

}  // namespace wire
}  // namespace crawlspan
