// The TLS contexts of the clients: the one that every client without
// settings of its own shares, so that the CA store is loaded once per
// process and not once per client, and a client's own from SetCertificates
// (the default store with a CA file or folder added, a client certificate,
// or no verification at all).
//
// A context is what the host's own https connection makes for itself, the
// host's defaults for this interpreter; the shared one is made again only
// when the store the environment names (SSL_CERT_FILE, SSL_CERT_DIR) or the
// ssl module is another than the one it was made for. A forked child keeps
// using it: an OpenSSL context serves a process and its children alike.
#include <Python.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "tls.hpp"

namespace crawlspan {

namespace {

// What the shared context was made for: an environment variable's value,
// or its absence.
struct EnvValue {
    bool set = false;
    std::string value;

    static EnvValue of(const char* name) {
        EnvValue v;
        const char* found = std::getenv(name);
        if (found != nullptr) {
            v.set = true;
            v.value = found;
        }
        return v;
    }
    bool operator==(const EnvValue& o) const { return set == o.set && value == o.value; }
};

// The shared context and what it was made for. Made once and kept for the
// process (never destroyed: at exit the interpreter may be gone first).
struct SharedContext {
    Ref context;
    Ref ssl;  // the ssl module it was made under
    EnvValue cert_file, cert_dir;
};
SharedContext* g_shared = nullptr;

// A new context with the host's defaults: the one the host's https
// connection makes when given none.
Ref host_default_context(PyObject* host) {
    Ref connection_class = module_attr(Name::httplib, Name::HTTPSConnection);
    Ref connection = connection_class ? call(connection_class.get(), host) : Ref();
    return connection ? get_attr(connection.get(), Name::_context) : Ref();
}

// Whether an optional argument was given (anything but None).
bool given(PyObject* o) { return o != Py_None; }

// The debug line's account of the settings: each path given, in its part.
Ref certificates_text(PyObject* cafile, PyObject* capath, PyObject* certfile, PyObject* keyfile,
                      bool verify) {
    const struct {
        TlsText part;
        PyObject* path;
    } parts[] = {{TlsText::cafile_part, cafile},
                 {TlsText::capath_part, capath},
                 {TlsText::certfile_part, certfile},
                 {TlsText::keyfile_part, keyfile}};
    Ref text = Ref::owning(word(Text::empty));
    bool first = true;
    auto add = [&](PyObject* piece, PyObject* value) {
        Ref shown_value = value ? shown_str(value) : Ref::owning(word(Text::empty));
        if (!text || !shown_value) return false;
        text = concat({text.get(), first ? word(Text::empty) : word(TlsText::comma), piece,
                       shown_value.get()});
        first = false;
        return bool(text);
    };
    for (const auto& p : parts) {
        if (given(p.path) && !add(word(p.part), p.path)) return Ref();
    }
    if (!verify && !add(word(TlsText::verify_off_part), nullptr)) return Ref();
    if (first && !add(word(TlsText::defaults_part), nullptr)) return Ref();
    return text;
}

}  // namespace

Ref shared_context(PyObject* host) {
    Ref ssl = import_module("ssl");
    if (!ssl) return ssl;
    EnvValue cert_file = EnvValue::of("SSL_CERT_FILE");
    EnvValue cert_dir = EnvValue::of("SSL_CERT_DIR");
    if (g_shared != nullptr && g_shared->ssl.get() == ssl.get() &&
        g_shared->cert_file == cert_file && g_shared->cert_dir == cert_dir)
        return Ref::owning(g_shared->context.get());
    Ref made = host_default_context(host);
    if (!made) return made;
    // (Made meanwhile by another thread for the same store: that one stays.)
    if (g_shared != nullptr && g_shared->ssl.get() == ssl.get() &&
        g_shared->cert_file == cert_file && g_shared->cert_dir == cert_dir)
        return Ref::owning(g_shared->context.get());
    if (g_shared == nullptr) g_shared = new SharedContext();
    Ref old_context = std::move(g_shared->context);  // released once the entry is whole
    Ref old_ssl = std::move(g_shared->ssl);
    g_shared->context = Ref::owning(made.get());
    g_shared->ssl = std::move(ssl);
    g_shared->cert_file = std::move(cert_file);
    g_shared->cert_dir = std::move(cert_dir);
    return made;
}

int host_resumes_sessions() {
    static int resumes = -1;  // asked once: the interpreter's ssl does not change its kind
    if (resumes >= 0) return resumes;
    Ref ssl = import_module("ssl");
    Ref socket_class = ssl ? get_attr(ssl.get(), TlsName::SSLSocket) : Ref();
    Ref session;
    int found = socket_class ? optional_attr(socket_class.get(), TlsName::session, &session) : -1;
    if (found >= 0) resumes = found;
    return found;
}

Ref set_certificates(PyObject* self, PyObject* cafile, PyObject* capath, PyObject* certfile,
                     PyObject* keyfile, PyObject* verify) {
    int verifies = PyObject_IsTrue(verify);
    if (verifies < 0) return Ref();
    // The client's own context, unless every setting is the default one.
    Ref context;
    if (given(cafile) || given(capath) || given(certfile) || given(keyfile) || !verifies) {
        context = host_default_context(word(ClientText::context_host));
        if (!context) return context;
        // The host's own error for a folder that is not there (its ssl
        // takes any path as a folder of certificates).
        if (given(capath)) {
            Ref listdir = module_attr(Name::os, TlsName::listdir);
            if (!listdir || !call(listdir.get(), capath)) return Ref();
        }
        if ((given(cafile) || given(capath)) &&
            !call_method(context.get(), TlsName::load_verify_locations, cafile, capath))
            return Ref();
        if ((given(certfile) || given(keyfile)) &&
            !call_method(context.get(), TlsName::load_cert_chain, certfile, keyfile))
            return Ref();
        if (!verifies) {
            Ref ssl = import_module("ssl");
            Ref cert_none = ssl ? get_attr(ssl.get(), TlsName::CERT_NONE) : Ref();
            if (!cert_none || !set_attr(context.get(), TlsName::check_hostname, Py_False) ||
                !set_attr(context.get(), TlsName::verify_mode, cert_none.get()))
                return Ref();
        }
    }
    int on = debug_on(self);
    if (on < 0) return Ref();
    if (on) {
        Ref text = certificates_text(cafile, capath, certfile, keyfile, verifies != 0);
        if (!text || !trace(self, {piece::text(TlsText::certificates_line), piece::text(text.get()),
                                   piece::text(TlsText::dot)}))
            return Ref();
    }
    Transport* t = transport_of(self);
    if (t == nullptr || !transport_use_context(t, std::move(context), verifies == 0)) return Ref();
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
