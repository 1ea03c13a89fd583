// The tables of per-client state, and the weak references that end an
// entry with its client.
#include <Python.h>

#include <new>
#include <unordered_map>

#include "client_state.hpp"

namespace crawlspan {

namespace {

struct Entry {
    PyObject* weakref;  // owned; its callback releases the entry
    void* state;
};

struct Entries {
    std::unordered_map<PyObject*, Entry> by_client;    // the client (borrowed) -> entry
    std::unordered_map<PyObject*, PyObject*> clients;  // the weak reference -> client
};

// callback(weakref): the client is being collected.
PyObject* client_gone(PyObject* capsule, PyObject* weakref) {
    auto* table = static_cast<ClientTable*>(PyCapsule_GetPointer(capsule, nullptr));
    if (table != nullptr) table->release(weakref);
    PyErr_Clear();  // a weak reference's callback has nobody to tell
    Py_RETURN_NONE;
}

PyMethodDef g_gone_def = {"client_gone", client_gone, METH_O, nullptr};

}  // namespace

void* ClientTable::find(PyObject* client) const {
    if (entries_ == nullptr) return nullptr;
    const auto& map = static_cast<Entries*>(entries_)->by_client;
    auto found = map.find(client);
    return found == map.end() ? nullptr : found->second.state;
}

void* ClientTable::get(PyObject* client) {
    if (void* state = find(client)) return state;
    if (entries_ == nullptr) {
        entries_ = new (std::nothrow) Entries();
        if (entries_ == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
    }
    PyObject* capsule = PyCapsule_New(this, nullptr, nullptr);
    PyObject* callback = capsule ? PyCFunction_NewEx(&g_gone_def, capsule, nullptr) : nullptr;
    Py_XDECREF(capsule);  // the callback holds it
    PyObject* weakref = callback ? PyWeakref_NewRef(client, callback) : nullptr;
    Py_XDECREF(callback);  // the weak reference holds it
    if (weakref == nullptr) return nullptr;
    void* state = make_();
    if (state == nullptr) {
        Py_DECREF(weakref);
        PyErr_NoMemory();
        return nullptr;
    }
    auto* map = static_cast<Entries*>(entries_);
    try {
        map->by_client.emplace(client, Entry{weakref, state});
        map->clients.emplace(weakref, client);
    } catch (...) {
        map->by_client.erase(client);
        destroy_(state);
        Py_DECREF(weakref);
        PyErr_NoMemory();
        return nullptr;
    }
    return state;
}

void ClientTable::release(PyObject* weakref) {
    if (entries_ == nullptr) return;
    auto* map = static_cast<Entries*>(entries_);
    auto client = map->clients.find(weakref);
    if (client == map->clients.end()) return;
    auto entry = map->by_client.find(client->second);
    Entry gone = entry->second;
    // Out of the table first: releasing the state may run Python code.
    map->by_client.erase(entry);
    map->clients.erase(client);
    destroy_(gone.state);
    Py_DECREF(gone.weakref);
}

}  // namespace crawlspan
