// State of the module's own that a client carries beside its attributes
// (its kept connections, the status of its last call, its retry policy),
// each folder in a table of its own.
//
// A client's entry is made at first need and destroyed when the client is
// collected: a weak reference to the client tells, so nothing here keeps a
// client alive and the client's attributes stay exactly what its callers
// know. Entries are keyed by the client object itself (its identity), read
// and written with the interpreter lock held.
#ifndef CRAWLSPAN_CORE_CLIENT_STATE_HPP
#define CRAWLSPAN_CORE_CLIENT_STATE_HPP

#include <Python.h>

#include <new>

namespace crawlspan {

// The entries of one table, each an object of the folder's own made by
// `make` and released by `destroy` (with the interpreter lock held; it must
// not raise).
class ClientTable {
public:
    using Make = void* (*)();
    using Destroy = void (*)(void*);
    ClientTable(Make make, Destroy destroy) : make_(make), destroy_(destroy) {}
    ClientTable(const ClientTable&) = delete;
    ClientTable& operator=(const ClientTable&) = delete;

    // The client's entry, or nullptr when it has none yet.
    void* find(PyObject* client) const;
    // The client's entry, made when it has none; nullptr with the
    // exception set when it cannot be made (the client takes no weak
    // reference, or memory ran out).
    void* get(PyObject* client);

    // For the weak references' callback.
    void release(PyObject* weakref);

private:
    Make make_;
    Destroy destroy_;
    void* entries_ = nullptr;  // the map, made at first need
};

// A table whose entries are of type State (default-constructible).
template <class State>
class PerClient {
public:
    PerClient() : table_(&make, &destroy) {}
    State* find(PyObject* client) const { return static_cast<State*>(table_.find(client)); }
    State* get(PyObject* client) { return static_cast<State*>(table_.get(client)); }

private:
    static void* make() { return new (std::nothrow) State(); }
    static void destroy(void* state) { delete static_cast<State*>(state); }
    ClientTable table_;
};

}  // namespace crawlspan

#endif
