// The parts of the host's standard library that the two lines offer in
// different places or forms, in the form the module uses them.
#include <Python.h>

#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "host.hpp"

namespace crawlspan {

Ref memory_stream(PyObject* data) {
    Ref module = import_module(kMemoryStreamModule);
    Ref stream_class =
        module ? get_attr(module.get(), CRAWLSPAN_PY3 ? Name::BytesIO : Name::StringIO) : Ref();
    if (!stream_class) return stream_class;
    return call(stream_class.get(), data);
}

#if CRAWLSPAN_PY3

// 3's string module has no split: the identifier splits itself.
Ref split_at_dots(PyObject* browser_id) {
    return call_method(browser_id, Name::split, word(Text::dot));
}

// 3's headers.get gives only the first of several values; get_all gives
// them all.
Ref header_value(PyObject* headers, PyObject* header_name) {
    Ref get_all;
    int found = optional_attr(headers, Name::get_all, &get_all);
    if (found < 0) return Ref();
    // A stand-in without get_all answers through its get.
    if (found == 0) return call_method(headers, Name::get, header_name);
    Ref values = call(get_all.get(), header_name);
    if (!values || values.get() == Py_None) return values;
    return Ref::consuming(PyUnicode_Join(word(Text::header_separator), values.get()));
}

Ref url_as_host_reads(PyObject* url) { return Ref::consuming(PyObject_Str(url)); }

Ref post_data_as_sent(PyObject* data) {
    if (PyUnicode_Check(data)) return Ref::consuming(PyUnicode_AsUTF8String(data));
    return Ref::owning(data);
}

Ref file_payload(PyObject* src) {
    if (PyUnicode_Check(src)) return Ref::consuming(PyUnicode_AsUTF8String(src));
    return Ref::owning(src);
}

#ifndef _WIN32
Ref file_over_fd(int fd, PyObject* path) {
    return Ref::consuming(
        PyFile_FromFd(fd, PyBytes_AS_STRING(path), "wb", -1, nullptr, nullptr, nullptr, 1));
}
#endif

int is_no_answer(PendingError& failure) {
    Ref closed = module_attr(Name::httplib, Name::RemoteDisconnected);
    if (!closed) return -1;
    return failure.matches(closed.get());
}

bool refuse_answers_without_status(PyObject* /*connection*/) { return true; }

Ref ordered_mapping(PyObject* pairs) {
    // A dict keeps the order its keys were set in (3.6's as CPython's way).
    Ref mapping = Ref::consuming(PyDict_New());
    if (!mapping || PyDict_MergeFromSeq2(mapping.get(), pairs, 1) != 0) return Ref();
    return mapping;
}

Ref open_file(PyObject* path) {
    Ref io = import_module("io");
    Ref mode = io ? Ref::consuming(PyText_FromString("wb")) : Ref();
    if (!mode) return mode;
    return call_method(io.get(), Name::open, path, mode.get());
}

#else

Ref split_at_dots(PyObject* browser_id) {
    Ref split = module_attr(Name::string, Name::split);
    if (!split) return split;
    return call(split.get(), browser_id, word(Text::dot));
}

Ref header_value(PyObject* headers, PyObject* header_name) {
    return call_method(headers, Name::get, header_name);
}

Ref url_as_host_reads(PyObject* url) { return Ref::owning(url); }

Ref post_data_as_sent(PyObject* data) { return Ref::owning(data); }

// 2.7's OrderedDict is Python, and costs a kept GET some 14 %. The host's
// connection asks of the headers it is given only their names (iterating
// them) and iteritems(): the pairs go as a small type of the module's own
// that answers those two in their order.
namespace {

struct HeaderLines {
    PyObject_HEAD
    PyObject* pairs;  // the list of (name, value) pairs
    PyObject* names;  // the list of their names
};

CRAWLSPAN_STATIC_TYPE(g_lines_type)

int lines_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* l = reinterpret_cast<HeaderLines*>(o);
    Py_VISIT(l->pairs);
    Py_VISIT(l->names);
    return 0;
}

int lines_clear(PyObject* o) {
    auto* l = reinterpret_cast<HeaderLines*>(o);
    Py_CLEAR(l->pairs);
    Py_CLEAR(l->names);
    return 0;
}

void lines_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    lines_clear(o);
    PyObject_GC_Del(o);
}

PyObject* lines_iter(PyObject* o) {
    return PyObject_GetIter(reinterpret_cast<HeaderLines*>(o)->names);
}

PyObject* lines_iteritems(PyObject* o, PyObject* /*no args*/) {
    return PyObject_GetIter(reinterpret_cast<HeaderLines*>(o)->pairs);
}

PyMethodDef g_lines_methods[] = {
    {"iteritems", lines_iteritems, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref ordered_mapping(PyObject* pairs) {
    if (!ready_type(&g_lines_type, "Crawlspan.CrawlSpanHeaderLines", sizeof(HeaderLines),
                    lines_dealloc, lines_traverse, lines_clear, [](PyTypeObject* t) {
                        t->tp_iter = lines_iter;
                        t->tp_methods = g_lines_methods;
                    }))
        return Ref();
    Ref list = Ref::consuming(PySequence_List(pairs));
    Ref names = list ? Ref::consuming(PyList_New(PyList_GET_SIZE(list.get()))) : Ref();
    if (!names) return names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(list.get(), i);  // borrowed from `list`
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            PyErr_SetString(PyExc_TypeError, "header lines are (name, value) pairs");
            return Ref();
        }
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        Py_INCREF(name);
        PyList_SET_ITEM(names.get(), i, name);  // steals the reference
    }
    auto* lines = new_gc_object<HeaderLines>(&g_lines_type);
    if (lines == nullptr) return Ref();
    lines->pairs = list.release();
    lines->names = names.release();
    return Ref::consuming(reinterpret_cast<PyObject*>(lines));
}

Ref file_payload(PyObject* src) { return Ref::owning(src); }

#ifndef _WIN32
Ref file_over_fd(int fd, PyObject* path) {
    FILE* fp = fdopen(fd, "w");
    if (fp == nullptr) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_IOError, path);
        ::close(fd);
        return Ref();
    }
    // The file object owns `fp` from here, also when it cannot be made.
    return Ref::consuming(
        PyFile_FromFile(fp, PyBytes_AS_STRING(path), const_cast<char*>("w"), fclose));
}
#endif

// What 2's httplib raises when the connection ends before a status line.
const char kNoStatusLine[] = "No status line received - the server has closed the connection";

int is_no_answer(PendingError& failure) {
    Ref bad_status = module_attr(Name::httplib, Name::BadStatusLine);
    if (!bad_status) return -1;
    if (!failure.matches(bad_status.get())) return 0;
    PyObject* value = failure.value();  // borrowed
    Ref line = value ? get_attr(value, Name::line) : Ref();
    if (!line) return clear_expected_error() ? 0 : -1;
    return PyString_Check(line.get()) &&
           std::strcmp(PyString_AS_STRING(line.get()), kNoStatusLine) == 0;
}

bool refuse_answers_without_status(PyObject* connection) {
    return set_attr(connection, Name::strict, Py_True);
}

Ref open_file(PyObject* path) {
    Ref mode = Ref::consuming(PyText_FromString("w"));
    if (!mode) return mode;
    return call(reinterpret_cast<PyObject*>(&PyFile_Type), path, mode.get());
}

#endif

}  // namespace crawlspan
