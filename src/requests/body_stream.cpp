// The body read in pieces: into the page, within a cap, or into a file.
#include <Python.h>

#include "body_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#ifndef _WIN32
#include <unistd.h>
#else
#include <io.h>
#endif

#include "../wire/bytes_sink.hpp"

namespace crawlspan {

#define CRAWLSPAN_STREAM_TEXTS(X) X(content_length, "Content-Length")
CRAWLSPAN_TEXT_TABLE(StreamText, CRAWLSPAN_STREAM_TEXTS)
#define CRAWLSPAN_STREAM_NAMES(X) X(length)
CRAWLSPAN_NAME_TABLE(StreamName, CRAWLSPAN_STREAM_NAMES)

namespace {

// What one read of the body asks for.
constexpr long kPiece = 64 * 1024;

// A sink that writes to a file descriptor through a buffer of its own. A
// write that fails gives no more room and keeps its errno.
class FileSink final : public wire::Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    wire::Room reserve(std::size_t /*want*/) override {
        if (failed_ != 0 || (used_ == sizeof buffer_ && !flush())) return wire::Room{nullptr, 0};
        return wire::Room{buffer_ + used_, sizeof buffer_ - used_};
    }
    void commit(std::size_t n) override {
        used_ += n;
        written_ += n;
    }
    // Writes what the buffer holds; false when a write failed (failed()).
    bool flush() {
        std::size_t at = 0;
        while (failed_ == 0 && at < used_) {
#ifndef _WIN32
            ssize_t n = ::write(fd_, buffer_ + at, used_ - at);
#else
            int n = ::_write(fd_, buffer_ + at, static_cast<unsigned>(used_ - at));
#endif
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                failed_ = n < 0 ? errno : ENOSPC;
            }
        }
        used_ = 0;
        return failed_ == 0;
    }
    int failed() const { return failed_; }
    std::size_t written() const { return written_; }

private:
    int fd_;
    unsigned char buffer_[64 * 1024];
    std::size_t used_ = 0;
    std::size_t written_ = 0;
    int failed_ = 0;
};

// The response closed, the exception being raised kept (a failure of the
// close's own of the Exception family is dropped). False when the close
// raised what must reach the caller.
bool close_quietly(PyObject* response) {
    PendingError pending;
    if (!call_method(response, Name::close) && !clear_expected_error()) return false;
    pending.restore();
    return true;
}

// The answer `k` for the exception being raised, the response closed.
Outcome ended(PyObject* response, Outcome::Kind k) {
    if (!close_quietly(response)) return Outcome::answer(Outcome::raised);
    return Outcome::because(k);
}

Outcome too_large(PyObject* response, long long cap) {
    PyErr_Format(PyExc_ValueError, "body larger than %lld bytes", cap);
    return ended(response, Outcome::zero);
}

// A Content-Length value: the length, or -1 when it tells none (absent,
// not one number).
long long length_of(PyObject* value) {
    if (value == Py_None || !is_text(value)) return -1;
    Ref text = as_bytes(value);
    if (!text) {
        clear_expected_error();  // (what must reach the caller stays raised)
        return -1;
    }
    const char* s = PyBytes_AS_STRING(text.get());
    const char* end = s + PyBytes_GET_SIZE(text.get());
    while (s < end && (*s == ' ' || *s == '\t')) ++s;
    while (end > s && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (s == end) return -1;
    long long n = 0;
    for (; s < end; ++s) {
        if (*s < '0' || *s > '9' || n > (LLONG_MAX - 9) / 10) return -1;
        n = n * 10 + (*s - '0');
    }
    return n;
}

// The answer for a decoder that stopped with `status`.
Outcome stopped(PyObject* response, const wire::ContentDecoder& decoder, wire::Status status,
                long long cap, const FileSink* file_sink, PyObject* path) {
    switch (status) {
        case wire::Status::too_large: return too_large(response, cap);
        case wire::Status::corrupt:
            PyErr_Format(PyExc_ValueError, "%s: %s", wire::coding_name(decoder.failed_coding()),
                         decoder.why());
            return ended(response, Outcome::error_text);
        default:
            if (file_sink != nullptr && file_sink->failed() != 0) {
                raise_file_error(file_sink->failed(), path);
                return ended(response, Outcome::zero);
            }
            // The page's sink set MemoryError; else the library found none.
            if (!PyErr_Occurred()) PyErr_NoMemory();
            close_quietly(response);
            return Outcome::answer(Outcome::raised);
    }
}

// Tells the progress callback how far the body got; false with its
// exception set.
bool tell_progress(PyObject* progress, long long so_far, long long total) {
    Ref done = Ref::consuming(PyLong_FromLongLong(so_far));
    Ref of = total >= 0 ? Ref::consuming(PyLong_FromLongLong(total)) : Ref::owning(Py_None);
    return done && of && call(progress, done.get(), of.get());
}

// The length of the body the response will give: the host's response tells
// it (3's, before its first read: what Content-Length said, None for a
// chunked body), else its Content-Length header. -1 when unknown; -2 with
// the exception set.
long long body_length(PyObject* response, PyObject* headers) {
    Ref told;
    int has = optional_attr(response, StreamName::length, &told);
    if (has < 0) return -2;
    if (has && (told.get() == Py_None || PyInteger_Check(told.get()))) {
        if (told.get() == Py_None) return -1;
        long n;
        if (as_long(told.get(), &n)) return n >= 0 ? n : -1;
        return clear_expected_error({PyExc_OverflowError}) ? -1 : -2;
    }
    Ref value = call_method(headers, Name::get, word(StreamText::content_length));
    return value ? length_of(value.get()) : -2;
}

}  // namespace

bool init_stream_words() { return make_words<StreamText>() && make_words<StreamName>(); }

Outcome read_in_pieces(PyObject* response, long long cap, const BodyFile* file) {
    Ref headers = get_attr(response, Name::headers);
    Ref coding = headers
                     ? call_method(headers.get(), Name::get, word(RequestText::content_encoding))
                     : Ref();
    const long long length = coding ? body_length(response, headers.get()) : -2;
    if (length == -2) return ended(response, Outcome::error_text);
    if (cap >= 0 && length > cap) return too_large(response, cap);
    wire::CodingList list;
    int listed = content_codings(coding.get(), &list);
    if (listed < 0) return Outcome::answer(Outcome::raised);
    if (listed == 0) list.count = 0;

    ReplacedFile replaced;
    if (file != nullptr) {
        Ref split = module_attr(Name::os, Name::path);
        Ref parts = split ? call_method(split.get(), Name::split, file->path) : Ref();
        if (!parts) return Outcome::answer(Outcome::raised);
        PyObject* dir = PyTuple_Check(parts.get()) && PyTuple_GET_SIZE(parts.get()) == 2
                            ? PyTuple_GET_ITEM(parts.get(), 0)
                            : nullptr;  // borrowed
        PyObject* name = dir ? PyTuple_GET_ITEM(parts.get(), 1) : nullptr;
        if (dir == nullptr) {
            PyErr_SetString(PyExc_TypeError, "os.path.split gave no (folder, name)");
            return Outcome::answer(Outcome::raised);
        }
        Py_ssize_t dir_length = PyObject_Length(dir);
        int named = dir_length < 0 ? -1 : PyObject_IsTrue(name);
        if (named < 0) return Outcome::answer(Outcome::raised);
        if (!named) {
            raise_file_error(EISDIR, file->path);
            return ended(response, Outcome::zero);
        }
        // A name alone is in the working folder (bytes for a bytes path).
        Ref here = dir_length > 0       ? Ref::owning(dir)
                   : PyBytes_Check(dir) ? Ref::consuming(PyBytes_FromString("."))
                                        : Ref::owning(word(Text::dot));
        if (!here) return Outcome::answer(Outcome::raised);
        if (!replaced.open(here.get(), name, file->path, false)) {
            bool io = PyErr_ExceptionMatches(PyExc_EnvironmentError);
            return io ? ended(response, Outcome::zero) : Outcome::answer(Outcome::raised);
        }
    }
    const bool tells = file != nullptr && file->progress != Py_None;

    std::size_t expected = list.count == 0 && length >= 0 ? static_cast<std::size_t>(length) : 0;
    std::size_t most = SIZE_MAX;
    if (cap >= 0) {
        most = static_cast<std::size_t>(cap) + 1;
        expected = std::min(expected, most);
    }
    wire::BytesSink page(expected, most);
    FileSink* file_sink = nullptr;
    std::unique_ptr<FileSink> file_sink_held;
    if (file != nullptr) {
        file_sink_held.reset(new (std::nothrow) FileSink(replaced.fd()));
        if (!file_sink_held) {
            PyErr_NoMemory();
            return Outcome::answer(Outcome::raised);
        }
        file_sink = file_sink_held.get();
    }
    wire::Sink& sink = file_sink ? static_cast<wire::Sink&>(*file_sink) : page;
    wire::ContentDecoder decoder(list, sink,
                                 cap >= 0 ? static_cast<std::size_t>(cap) : wire::kNoCap);
    long long received = 0;
    for (;;) {
        // A piece, no more than the Content-Length has left (the host's
        // read makes room for what is asked); a body of no bytes read as
        // the host reads a body whole, which ends it.
        const long long left = length >= 0 ? length - received : kPiece;
        if (left <= 0 && received > 0) break;
        const long ask = left < kPiece ? static_cast<long>(left) : kPiece;
        Ref piece_size = ask > 0 ? integer(ask) : Ref::owning(Py_None);
        if (!piece_size) return Outcome::answer(Outcome::raised);
        Ref piece = ask > 0 ? call_method(response, Name::read, piece_size.get())
                            : call_method(response, Name::read);
        if (!piece) return ended(response, Outcome::error_text);
        if (!PyBytes_Check(piece.get())) {
            PyErr_SetString(PyExc_TypeError, "the answer's read gave no bytes");
            return ended(response, Outcome::error_text);
        }
        const Py_ssize_t n = PyBytes_GET_SIZE(piece.get());
        if (n == 0) break;
        received += n;
        if (cap >= 0 && received > cap) return too_large(response, cap);
        wire::Status status =
            decoder.feed(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(piece.get())),
                         static_cast<std::size_t>(n));
        if (status != wire::Status::ok)
            return stopped(response, decoder, status, cap, file_sink, file ? file->path : nullptr);
        if (tells && !tell_progress(file->progress, received, length)) {
            close_quietly(response);
            return Outcome::answer(Outcome::raised);
        }
        // The host's reads give fewer bytes than asked only at the end of
        // the body, and never more; a response of a script's own making
        // that answers every read alike (more or fewer) ends here too.
        if (n != ask || ask == 0) break;
    }
    wire::Status status = decoder.finish();
    if (status != wire::Status::ok)
        return stopped(response, decoder, status, cap, file_sink, file ? file->path : nullptr);
    if (file == nullptr) return Outcome::of(page.take());
    if (!file_sink->flush()) {
        raise_file_error(file_sink->failed(), file->path);
        return Outcome::because(Outcome::zero);
    }
    if (!replaced.commit()) {
        if (!PyErr_ExceptionMatches(PyExc_EnvironmentError))
            return Outcome::answer(Outcome::raised);
        return Outcome::because(Outcome::zero);
    }
    return Outcome::of(Ref::consuming(PyLong_FromSize_t(file_sink->written())));
}

}  // namespace crawlspan
