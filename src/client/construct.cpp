// Construction, cookie-jar import and timeouts.
#include <Python.h>

#include <climits>
#include <utility>

#include "client.hpp"
#include "tls.hpp"

namespace crawlspan {

namespace {

// The debug switch: the first argument after the program name is "debug=1".
Ref debug_switch() {
    Ref argv = module_attr(Name::sys, Name::argv);
    if (!argv) return argv;
    Py_ssize_t length = PyObject_Size(argv.get());
    if (length < 0) return Ref();
    if (length <= 1) return Ref::owning(Py_False);
    Ref first = item(argv.get(), 1);
    if (!first) return first;
    int on = equals(first.get(), word(ClientText::debug_switch));
    if (on < 0) return Ref();
    return Ref::owning(on ? Py_True : Py_False);
}

// urllib2.HTTPCookieProcessor(jar), stored as `cookiejar`; without `jar`,
// over the jar that `cookiejar` holds.
bool set_cookie_processor(PyObject* self, PyObject* jar) {
    Ref processor_class = module_attr(Name::urllib2, Name::HTTPCookieProcessor);
    if (!processor_class) return false;
    Ref stored_jar = jar ? Ref::owning(jar) : get_attr(self, Client::cookiejar);
    if (!stored_jar) return false;
    Ref processor = call(processor_class.get(), stored_jar.get());
    return processor && set_attr(self, Client::cookiejar, processor.get());
}

}  // namespace

bool init_client() {
    return make_words<ClientText>() && make_words<ClientName>() && init_header_texts() &&
           init_kept_connections() && init_browser_request() && init_redirect_words() &&
           init_reader() && init_limits_words() &&
           init_tls();
}

Ref client_init(PyObject* self) {
    if (!set_attr(self, Client::proxy_support, Py_None)) return Ref();

    Ref user_agent = module_name(Client::CRAWLSPAN_DEFAULT_HEADER);
    if (!user_agent) return user_agent;
    Ref table = default_header_table(user_agent.get());
    if (!table || !set_attr(self, Client::HeaderData, table.get())) return Ref();

    Ref jar_class = module_attr(Name::cookielib, Name::LWPCookieJar);
    if (!jar_class) return jar_class;
    Ref jar = call(jar_class.get());
    if (!jar || !set_attr(self, Client::cookiejar, jar.get())) return Ref();
    if (!set_cookie_processor(self, nullptr)) return Ref();

    if (!install_opener_chain(self, false)) return Ref();

    Ref set_timeout_fn = module_attr(Name::socket, Name::setdefaulttimeout);
    if (!set_timeout_fn) return set_timeout_fn;
    Ref two = integer(2);
    if (!two || !call(set_timeout_fn.get(), two.get())) return Ref();

    if (!set_attr(self, Client::HTTPresp, word(Text::empty))) return Ref();
    Ref five = integer(5);
    if (!five || !set_attr(self, Client::NumOfAttempts, five.get())) return Ref();
    if (!set_attr(self, Client::UseProxy, Py_False)) return Ref();

    Ref debug = debug_switch();
    if (!debug || !set_attr(self, Client::wDebug, debug.get())) return Ref();
    return Ref::owning(Py_None);
}

Ref import_cookies(PyObject* self, PyObject* cookie_jar) {
    if (!trace(self, {piece::text(ClientText::cookies_line)})) return Ref();
    if (!set_cookie_processor(self, cookie_jar)) return Ref();

    if (!install_current_chain(self)) return Ref();
    return Ref::owning(Py_None);
}

bool count_or_none(PyObject* n, const char* not_integer, const char* negative, long* count) {
    if (n == Py_None) return true;
    if (PyBool_Check(n) || !PyInteger_Check(n)) {
        PyErr_SetString(PyExc_TypeError, not_integer);
        return false;
    }
    if (!as_long(n, count)) {
        if (!clear_expected_error({PyExc_OverflowError})) return false;
        *count = _PyLong_Sign(n) < 0 ? -1 : LONG_MAX;
    }
    if (*count < 0) {
        PyErr_SetString(PyExc_ValueError, negative);
        return false;
    }
    return true;
}

Ref set_timeout(PyObject* self, PyObject* attempts_arg, PyObject* seconds_arg) {
    Ref attempts = Ref::consuming(PyNumber_ToInt(attempts_arg));
    if (!attempts || !set_attr(self, Client::NumOfAttempts, attempts.get())) return Ref();

    // socket.setdefaulttimeout(int(numSeconds)): the function first
    Ref set_timeout_fn = module_attr(Name::socket, Name::setdefaulttimeout);
    if (!set_timeout_fn) return set_timeout_fn;
    Ref seconds = Ref::consuming(PyNumber_ToInt(seconds_arg));
    if (!seconds) return seconds;
    // A non-zero value below one second would become 0, which makes every
    // socket non-blocking and every request fail at once: such a value goes
    // to the socket layer as a float (so 0.5 works and -0.5 is refused).
    Ref zero = integer(0);
    if (!zero) return zero;
    int whole_is_zero = equals(seconds.get(), zero.get());
    if (whole_is_zero < 0) return Ref();
    if (whole_is_zero == 1) {
        int given_is_zero = equals(seconds_arg, zero.get());
        if (given_is_zero < 0) return Ref();
        if (given_is_zero == 0) {
            Ref fraction = Ref::consuming(PyNumber_Float(seconds_arg));
            if (fraction) {
                seconds = std::move(fraction);
            } else if (!clear_expected_error({PyExc_TypeError, PyExc_ValueError})) {
                return fraction;
            }  // (no float form: the whole number stands)
        }
    }
    if (!call(set_timeout_fn.get(), seconds.get())) return Ref();

    if (!trace(self, {piece::text(ClientText::timeout_line), piece::shown_str(attempts_arg),
                      piece::text(ClientText::seconds_part), piece::shown_str(seconds_arg)}))
        return Ref();
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
