// The reading step of a call whose body is read in pieces: a call of a
// client with a byte cap (SetMaxBytes), and GetToFile, whose body goes to a
// file as it arrives. Each piece is decoded as it comes (the module's
// decoders of src/wire/, the cap on the decoded bytes theirs), so no more
// than the cap and a piece is ever held.
#ifndef CRAWLSPAN_REQUESTS_BODY_STREAM_HPP
#define CRAWLSPAN_REQUESTS_BODY_STREAM_HPP

#include <Python.h>

#include "requests.hpp"

#include "../wire/content_decoder.hpp"

namespace crawlspan {

// decode.cpp: the codings of a Content-Encoding value: 1 with them in
// *list, 0 when the body stays as received, -1 with the exception set.
int content_codings(PyObject* value, wire::CodingList* list);

// Where GetToFile writes the body, and whom it tells how far it got.
struct BodyFile {
    PyObject* path;      // as the caller gave it
    PyObject* progress;  // progress(bytes_so_far, total_or_None), or None
};

// The body of `response` read in pieces, at most `cap` bytes on the wire
// and decoded (below 0: no cap): the decoded page (`file` NULL), or the
// count of bytes written to the file; 0 with the cause for a body past the
// cap (ValueError "body larger than n bytes", a Content-Length past it at
// once) or a file that could not be written; "Error" with the cause for a
// body that could not be read or decoded; an exception to pass on (one of
// the progress callback's among them).
Outcome read_in_pieces(PyObject* response, long long cap, const BodyFile* file);
// Makes the step's words; false with the exception set.
bool init_stream_words();

}  // namespace crawlspan

#endif
