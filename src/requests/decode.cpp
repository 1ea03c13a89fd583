// Content codings: gzip through GzipDeflate, deflate through zlib, br and
// zstd through the module's own decoders (src/wire/); a stacked list undone
// coding by coding, the last listed first.
#include <Python.h>

#include "requests.hpp"

#include <algorithm>

#include "body_stream.hpp"

#include "../wire/bytes_sink.hpp"
#include "../wire/content_decoder.hpp"

namespace crawlspan {

using wire::Coding;

// The codings of a Content-Encoding value, compared without regard to case
// and to blanks around the value and its entries (the value stripped and
// lowered by its own methods, as the host's text is): 1 with the codings in
// *list, 0 when the body stays as received (no coding, or one the module
// does not decode), -1 with the exception set.
int content_codings(PyObject* value, wire::CodingList* list) {
    if (!is_text(value)) return 0;
    Ref stripped = call_method(value, Name::strip);
    Ref folded = stripped ? call_method(stripped.get(), Name::lower) : Ref();
    if (!folded) return -1;
    if (!is_text(folded.get())) return 0;
    // Characters outside ASCII become bytes that no coding's name holds.
    Ref text = as_bytes(folded.get());
    if (!text) return -1;
    return wire::parse_content_encoding(PyBytes_AS_STRING(text.get()),
                                        static_cast<std::size_t>(PyBytes_GET_SIZE(text.get())),
                                        list) == wire::Listed::codings
               ? 1
               : 0;
}

namespace {

// Whether the exception being raised is zlib's own error (cleared, unless
// `keep` leaves it raised); false with the exception set otherwise.
bool clear_zlib_error(PyObject* zlib, bool keep = true) {
    PendingError failure;
    Ref zlib_error = get_attr(zlib, Name::error);
    if (!zlib_error) return false;
    bool decoder_error = failure.matches(zlib_error.get());
    if (!decoder_error || keep) failure.restore();
    return decoder_error;
}

// A zlib-wrapped stream, or failing that a raw deflate stream; the "Error"
// answer when it is neither.
Outcome inflate(PyObject* body) {
    Ref zlib = import_module("zlib");
    if (!zlib) return Outcome::of(std::move(zlib));
    Ref wrapped = call_method(zlib.get(), Name::decompress, body);
    if (wrapped) return Outcome::of(std::move(wrapped));
    if (!clear_zlib_error(zlib.get(), false)) return Outcome::of(Ref());
    Ref bits = get_attr(zlib.get(), Name::MAX_WBITS);
    Ref raw_bits = bits ? Ref::consuming(PyNumber_Negative(bits.get())) : Ref();
    if (!raw_bits) return Outcome::of(std::move(raw_bits));
    Ref raw = call_method(zlib.get(), Name::decompress, body, raw_bits.get());
    if (raw) return Outcome::of(std::move(raw));
    if (!clear_zlib_error(zlib.get())) return Outcome::of(Ref());
    return Outcome::because(Outcome::error_text);
}

// The codings first..last of the list (br and zstd, which the module's own
// decoders undo in one pass) taken off `body`, any bytes-like object: the
// page, the "Error" answer for a stream that is corrupt or cut short
// (ValueError "<coding>: <why>" behind it), or an exception (a body that is
// not bytes-like, no memory).
Outcome decode_in_module(PyObject* body, const wire::CodingList& list, int first, int last) {
    wire::CodingList part;
    for (int k = first; k <= last; ++k) part.codings[part.count++] = list.codings[k];
    Py_buffer view;
    if (PyObject_GetBuffer(body, &view, PyBUF_SIMPLE) != 0) return Outcome::of(Ref());
    // Room for a few times the body at first (capped): most pages need one
    // or two growths at most.
    const std::size_t guess =
        std::min<std::size_t>(4 * static_cast<std::size_t>(view.len), std::size_t(64) << 20);
    wire::BytesSink sink(guess);
    wire::ContentDecoder decoder(part, sink, static_cast<std::size_t>(PY_SSIZE_T_MAX));
    wire::Status status = decoder.feed(static_cast<const unsigned char*>(view.buf),
                                       static_cast<std::size_t>(view.len));
    if (status == wire::Status::ok) status = decoder.finish();
    PyBuffer_Release(&view);
    switch (status) {
        case wire::Status::ok: return Outcome::of(sink.take());
        case wire::Status::corrupt:
            PyErr_Format(PyExc_ValueError, "%s: %s", wire::coding_name(decoder.failed_coding()),
                         decoder.why());
            return Outcome::because(Outcome::error_text);
        default:
            // The sink set MemoryError; else the library found no memory,
            // or the page would pass the largest bytes object.
            if (!PyErr_Occurred()) PyErr_NoMemory();
            return Outcome::of(Ref());
    }
}

bool in_module(Coding coding) { return coding == Coding::br || coding == Coding::zstd; }

}  // namespace

Outcome decode_body(PyObject* self, PyObject* body, PyObject* coding, bool unread) {
    wire::CodingList list;
    int listed = content_codings(coding, &list);
    if (listed < 0) return Outcome::of(Ref());
    if (listed == 0 || (PyBytes_Check(body) && PyBytes_GET_SIZE(body) == 0))
        return Outcome::of(Ref::owning(body));
    // The "Error" of a failed read is no stream, on either line (it goes to
    // GzipDeflate all the same, as it always has).
    if (unread && list.codings[list.count - 1] != Coding::gzip)
        return Outcome::answer(Outcome::error_text);
    Ref page = Ref::owning(body);
    for (int k = list.count - 1; k >= 0; --k) {
        Outcome step = Outcome::answer(Outcome::zero);
        if (list.codings[k] == Coding::gzip) {
            // Whatever the client's GzipDeflate raises, the answer is
            // "Error". (Through the client: a subclass or an instance may
            // replace it.)
            Ref decoded = call_method(self, Client::GzipDeflate, page.get());
            step =
                decoded ? Outcome::of(std::move(decoded)) : Outcome::because(Outcome::error_text);
        } else if (list.codings[k] == Coding::deflate) {
            step = inflate(page.get());
        } else {
            int first = k;
            while (first > 0 && in_module(list.codings[first - 1])) --first;
            step = decode_in_module(page.get(), list, first, k);
            k = first;
        }
        if (step.kind != Outcome::value) return step;
        page = std::move(step.result);
    }
    return Outcome::of(std::move(page));
}

Ref content_decoders() {
    wire::DecodedCodings decoded = wire::decoded_codings();
    Ref names = Ref::consuming(PyTuple_New(decoded.count));
    for (int i = 0; names && i < decoded.count; ++i) {
        Ref name = new_text(wire::coding_name(decoded.first[i]));
        if (!name) return name;
        PyTuple_SET_ITEM(names.get(), i, name.release());  // steals the reference
    }
    return names;
}

Ref gzip_deflate(PyObject* /*self*/, PyObject* inputdata) {
    Ref gzip = import_module("gzip");
    if (!gzip) return gzip;
    Ref stream = memory_stream(inputdata);
    if (!stream) return stream;
    Ref reader_class = get_attr(gzip.get(), Name::GzipFile);
    if (!reader_class) return reader_class;
    Ref no_args = Ref::consuming(PyTuple_New(0));
    Ref kwargs = Ref::consuming(PyDict_New());
    if (!no_args || !kwargs || PyDict_SetItem(kwargs.get(), word(Name::fileobj), stream.get()) != 0)
        return Ref();
    Ref reader = Ref::consuming(PyObject_Call(reader_class.get(), no_args.get(), kwargs.get()));
    if (!reader) return reader;
    return call_method(reader.get(), Name::read);
}

}  // namespace crawlspan
