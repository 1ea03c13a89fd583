// The reader of an answer of a client whose calls have a deadline or a read
// bound: it stands in for the file the host's response reads the status
// line, the headers and the body from, and receives from the socket itself,
// a piece at a time, so that no wait passes its bound. Before each wait the
// socket's timeout becomes the smaller of the read bound and the time left
// of the call; a wait that ran out at the deadline raises the deadline's
// own socket.timeout. (A buffered file of the host waits once per piece too,
// but a line or a body of many pieces would restart the wait at each one: a
// server that drips a byte at a time would hold the call for ever.)
//
// The host's file stays open beside it: it holds the socket's reference
// from the response, which the host's connection counts on when it closes
// with its answer; the reader closes it when it closes.
#include <Python.h>

#include <cstring>

#include "client.hpp"

#include "../core/limits.hpp"

namespace crawlspan {

#define CRAWLSPAN_READER_NAMES(X) X(recv) X(raw) X(_sock)
CRAWLSPAN_NAME_TABLE(ReaderName, CRAWLSPAN_READER_NAMES)

namespace {

// What one wait receives at most.
constexpr Py_ssize_t kPiece = 64 * 1024;
// The socket's timeout before the reader asked it.
constexpr double kNotAsked = -2;

struct Reader {
    PyObject_HEAD
    PyObject* file;    // the host's file over the socket
    PyObject* sock;    // the socket received from
    PyObject* client;  // a weak reference to the client whose bounds apply
    char* data;        // received and not yet read: data[start, end)
    Py_ssize_t start, end, room;
    double timeout_set;  // the socket's timeout as last set or read here (-1 None), or kNotAsked
    int ended;           // the peer closed its side
    int closed;
};

CRAWLSPAN_STATIC_TYPE(g_reader_type)

Reader* as_reader(PyObject* o) { return reinterpret_cast<Reader*>(o); }

int reader_traverse(PyObject* o, visitproc visit, void* arg) {
    Reader* r = as_reader(o);
    Py_VISIT(r->file);
    Py_VISIT(r->sock);
    Py_VISIT(r->client);
    return 0;
}

int reader_clear(PyObject* o) {
    Reader* r = as_reader(o);
    Py_CLEAR(r->file);
    Py_CLEAR(r->sock);
    Py_CLEAR(r->client);
    return 0;
}

void reader_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    reader_clear(o);
    PyMem_Free(as_reader(o)->data);
    PyObject_GC_Del(o);
}

Py_ssize_t buffered(const Reader* r) { return r->end - r->start; }

// Room for `more` bytes after what is buffered; false with MemoryError set.
bool make_room(Reader* r, Py_ssize_t more) {
    if (r->start > 0) {
        std::memmove(r->data, r->data + r->start, static_cast<size_t>(buffered(r)));
        r->end -= r->start;
        r->start = 0;
    }
    if (r->room - r->end >= more) return true;
    Py_ssize_t room = r->room > 0 ? r->room : kPiece;
    while (room - r->end < more) room *= 2;
    char* grown = static_cast<char*>(PyMem_Realloc(r->data, static_cast<size_t>(room)));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    r->data = grown;
    r->room = room;
    return true;
}

// Whether the exception being raised is the socket's timeout.
int timed_out() {
    PendingError failure;
    Ref timeout = module_attr(Name::socket, Name::timeout);
    if (!timeout) return -1;
    int is = failure.matches(timeout.get());
    failure.restore();
    return is;
}

// One wait for bytes, within the bounds of the client at this moment: 1
// with bytes added to the buffer, 0 at the end of the stream, -1 with the
// exception set.
int fill(Reader* r) {
    if (r->closed) {
        PyErr_SetString(PyExc_ValueError, "read of a closed answer");
        return -1;
    }
    if (r->ended) return 0;
    Ref client;
    PyObject* alive = nullptr;
    if (r->client != nullptr && weakref_target(r->client, &alive) < 0) return -1;
    client = Ref::consuming(alive);
    const CallLimits* limits = client ? find_limits(client.get()) : nullptr;
    double seconds = -1;
    bool at_deadline = false;
    if (limits != nullptr && limits->bounds_time()) {
        if (!wait_bound(limits, limits->read, &seconds)) return raise_deadline(limits) ? 0 : -1;
        at_deadline = limits->deadline >= 0 && (limits->read < 0 || seconds < limits->read);
        if (r->timeout_set == kNotAsked) {
            // (Set only when it changes: setting it asks the system.)
            Ref now = call_method(r->sock, Name::gettimeout);
            if (!now) return -1;
            r->timeout_set = -1;
            if (now.get() != Py_None && !as_double(now.get(), &r->timeout_set)) return -1;
        }
        if (seconds != r->timeout_set) {
            Ref value = socket_seconds(seconds);
            if (!value || !call_method(r->sock, Name::settimeout, value.get())) return -1;
            r->timeout_set = seconds;
        }
    }
    Ref size = integer(kPiece);
    Ref got = size ? call_method(r->sock, ReaderName::recv, size.get()) : Ref();
    if (!got) {
        if (!at_deadline) return -1;
        int late = timed_out();
        if (late != 1) return -1;
        // (Found again: receiving ran Python code.)
        const CallLimits* now = find_limits(client.get());
        if (now == nullptr) return -1;
        PyErr_Clear();  // the socket's timeout, which the deadline's replaces
        return raise_deadline(now) ? 0 : -1;
    }
    if (!PyBytes_Check(got.get())) {
        PyErr_SetString(PyExc_TypeError, "the socket gave no bytes");
        return -1;
    }
    Py_ssize_t n = PyBytes_GET_SIZE(got.get());
    if (n == 0) {
        r->ended = 1;
        return 0;
    }
    if (!make_room(r, n)) return -1;
    std::memcpy(r->data + r->end, PyBytes_AS_STRING(got.get()), static_cast<size_t>(n));
    r->end += n;
    return 1;
}

// The first n buffered bytes, taken.
Ref take(Reader* r, Py_ssize_t n) {
    Ref out = Ref::consuming(PyBytes_FromStringAndSize(r->data + r->start, n));
    if (out) r->start += n;
    return out;
}

// A size argument: None or a negative number for "all"; false on error.
bool size_arg(PyObject* args, const char* name, Py_ssize_t* n) {
    PyObject* given = Py_None;  // borrowed
    if (!PyArg_UnpackTuple(args, name, 0, 1, &given)) return false;
    *n = -1;
    if (given == Py_None) return true;
    *n = PyNumber_AsSsize_t(given, PyExc_OverflowError);
    return !(*n == -1 && PyErr_Occurred());
}

// readline(limit=-1)
PyObject* reader_readline(PyObject* self, PyObject* args) {
    Reader* r = as_reader(self);
    Py_ssize_t limit;
    if (!size_arg(args, "readline", &limit)) return nullptr;
    Py_ssize_t scanned = 0;
    for (;;) {
        Py_ssize_t have = buffered(r);
        Py_ssize_t upto = limit >= 0 && limit < have ? limit : have;
        const char* at =
            upto > scanned
                ? static_cast<const char*>(std::memchr(r->data + r->start + scanned, '\n',
                                                       static_cast<size_t>(upto - scanned)))
                : nullptr;
        if (at != nullptr) return take(r, at - (r->data + r->start) + 1).release();
        if (limit >= 0 && have >= limit) return take(r, limit).release();
        scanned = have;
        int more = fill(r);
        if (more < 0) return nullptr;
        if (more == 0) return take(r, buffered(r)).release();
    }
}

// read(n=-1): n bytes, fewer at the end of the stream; all of it without n.
PyObject* reader_read(PyObject* self, PyObject* args) {
    Reader* r = as_reader(self);
    Py_ssize_t n;
    if (!size_arg(args, "read", &n)) return nullptr;
    if (n >= 0 && buffered(r) >= n) return take(r, n).release();
    for (;;) {
        if (n >= 0 && buffered(r) >= n) return take(r, n).release();
        int more = fill(r);
        if (more < 0) return nullptr;
        if (more == 0) return take(r, buffered(r)).release();
    }
}

// readinto(b): fills b, short only at the end of the stream.
PyObject* reader_readinto(PyObject* self, PyObject* target) {
    Reader* r = as_reader(self);
    Py_buffer view;
    if (PyObject_GetBuffer(target, &view, PyBUF_WRITABLE) != 0) return nullptr;
    Py_ssize_t got = 0;
    for (;;) {
        Py_ssize_t n = buffered(r) < view.len - got ? buffered(r) : view.len - got;
        std::memcpy(static_cast<char*>(view.buf) + got, r->data + r->start, static_cast<size_t>(n));
        r->start += n;
        got += n;
        if (got == view.len) break;
        int more = fill(r);
        if (more < 0) {
            PyBuffer_Release(&view);
            return nullptr;
        }
        if (more == 0) break;
    }
    PyBuffer_Release(&view);
    return PyInteger_FromLong(static_cast<long>(got));
}

// read1(n=-1): what one wait gives at most.
PyObject* reader_read1(PyObject* self, PyObject* args) {
    Reader* r = as_reader(self);
    Py_ssize_t n;
    if (!size_arg(args, "read1", &n)) return nullptr;
    if (buffered(r) == 0 && n != 0 && fill(r) < 0) return nullptr;
    return take(r, n >= 0 && n < buffered(r) ? n : buffered(r)).release();
}

// peek(n=0): what is buffered, after one wait when nothing is.
PyObject* reader_peek(PyObject* self, PyObject* args) {
    Reader* r = as_reader(self);
    Py_ssize_t n;
    if (!size_arg(args, "peek", &n)) return nullptr;
    if (buffered(r) == 0 && fill(r) < 0) return nullptr;
    return PyBytes_FromStringAndSize(r->data + r->start, buffered(r));
}

PyObject* reader_close(PyObject* self, PyObject* /*no args*/) {
    Reader* r = as_reader(self);
    r->closed = 1;
    r->start = r->end = 0;
    Ref file = Ref::owning(r->file);
    Py_CLEAR(r->file);
    Py_CLEAR(r->sock);
    if (file && !call_method(file.get(), Name::close)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* reader_fileno(PyObject* self, PyObject* /*no args*/) {
    Reader* r = as_reader(self);
    if (r->file == nullptr) {
        PyErr_SetString(PyExc_ValueError, "fileno of a closed answer");
        return nullptr;
    }
    Ref file = Ref::owning(r->file);
    return call_method(file.get(), Name::fileno).release();
}

PyObject* reader_flush(PyObject* /*self*/, PyObject* /*no args*/) { Py_RETURN_NONE; }
PyObject* reader_readable(PyObject* /*self*/, PyObject* /*no args*/) { Py_RETURN_TRUE; }

PyObject* reader_closed(PyObject* self, void* /*closure*/) {
    return PyBool_FromLong(as_reader(self)->closed);
}

PyMethodDef g_reader_methods[] = {
    {"readline", reader_readline, METH_VARARGS, nullptr},
    {"read", reader_read, METH_VARARGS, nullptr},
    {"readinto", reader_readinto, METH_O, nullptr},
    {"read1", reader_read1, METH_VARARGS, nullptr},
    {"peek", reader_peek, METH_VARARGS, nullptr},
    {"close", reader_close, METH_NOARGS, nullptr},
    {"fileno", reader_fileno, METH_NOARGS, nullptr},
    {"flush", reader_flush, METH_NOARGS, nullptr},
    {"readable", reader_readable, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_reader_getset[] = {
    {const_cast<char*>("closed"), reader_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The socket under the host's file: the raw stream's socket on 3, the
// file's own on 2.
Ref socket_under(PyObject* file) {
    Ref raw;
    int has = optional_attr(file, ReaderName::raw, &raw);
    if (has < 0) return Ref();
    return get_attr(has ? raw.get() : file, ReaderName::_sock);
}

// response_class(sock, *args, **kwargs) of a connection of a client with
// bounds in time: the host's response, reading through a Reader. Bound to
// (the response class, a weak reference to the client).
PyObject* make_response(PyObject* bound, PyObject* args, PyObject* kwargs) {
    PyObject* cls = PyTuple_GET_ITEM(bound, 0);         // borrowed
    PyObject* client_ref = PyTuple_GET_ITEM(bound, 1);  // borrowed
    Ref response = Ref::consuming(PyObject_Call(cls, args, kwargs));
    if (!response) return nullptr;
    Ref file = get_attr(response.get(), Name::fp);
    Ref sock = file ? socket_under(file.get()) : Ref();
    if (!sock) return nullptr;
    Reader* r = new_gc_object<Reader>(&g_reader_type);
    if (r == nullptr) return nullptr;
    Ref reader = Ref::consuming(reinterpret_cast<PyObject*>(r));
    r->file = file.release();
    r->sock = sock.release();
    Py_INCREF(client_ref);
    r->client = client_ref;
    r->timeout_set = kNotAsked;
    if (!set_attr(response.get(), Name::fp, reader.get())) return nullptr;
    return response.release();
}

PyMethodDef g_response_maker_def = {"response_class", as_cfunction(make_response),
                                    METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

Ref reading_response_class(PyObject* response_class, PyObject* client) {
    Ref client_ref = Ref::consuming(PyWeakref_NewRef(client, nullptr));
    Ref bound =
        client_ref ? Ref::consuming(PyTuple_Pack(2, response_class, client_ref.get())) : Ref();
    if (!bound) return bound;
    return Ref::consuming(PyCFunction_NewEx(&g_response_maker_def, bound.get(), nullptr));
}

bool reads_for(PyObject* maker, PyObject* response_class, PyObject* client) {
    if (!PyCFunction_Check(maker) ||
        PyCFunction_GET_FUNCTION(maker) != g_response_maker_def.ml_meth)
        return false;
    PyObject* bound = PyCFunction_GET_SELF(maker);  // borrowed
    if (bound == nullptr || !PyTuple_Check(bound) || PyTuple_GET_SIZE(bound) != 2 ||
        PyTuple_GET_ITEM(bound, 0) != response_class)
        return false;
    PyObject* alive = nullptr;
    int found = weakref_target(PyTuple_GET_ITEM(bound, 1), &alive);
    Ref target = Ref::consuming(alive);
    if (found < 0) PyErr_Clear();  // (a weak reference of the module's own: cannot fail)
    return found > 0 && target.get() == client;
}

bool init_reader() {
    return make_words<ReaderName>() &&
           ready_type(&g_reader_type, "Crawlspan.CrawlSpanReader", sizeof(Reader), reader_dealloc,
                      reader_traverse, reader_clear, [](PyTypeObject* t) {
                          t->tp_methods = g_reader_methods;
                          t->tp_getset = g_reader_getset;
                      });
}

}  // namespace crawlspan
