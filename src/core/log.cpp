// The logger "Crawlspan" of the host's logging module, asked once per call.
#include <Python.h>

#include <utility>

#include "log.hpp"

namespace crawlspan {

#define CRAWLSPAN_LOG_NAMES(X) \
    X(logging) X(getLogger) X(isEnabledFor) X(log) X(sub) X(Logger) X(manager) X(loggerDict)
CRAWLSPAN_NAME_TABLE(LogName, CRAWLSPAN_LOG_NAMES)

namespace {

// What the current call knows of the logger: the levels asked, and of
// those the ones it takes. Each thread its own (the lock is let go in I/O).
struct CallLevels {
    unsigned asked;
    unsigned wanted;
    bool inside;
};
thread_local CallLevels t_levels = {0, 0, false};

unsigned level_bit(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return 1;
        case LogLevel::info: return 2;
        case LogLevel::warning: return 4;
    }
    return 0;
}

// The host's logging module: 1 with it in *logging, 0 when no program
// code loaded it (and `import_it` is false), -1 on error.
int logging_module(bool import_it, Ref* logging) {
    PyObject* modules = PyImport_GetModuleDict();                 // borrowed
    PyObject* found = dict_get(modules, word(LogName::logging));  // borrowed
    if (found != nullptr) {
        // (None: the program blocked the module's import.)
        if (found == Py_None) return 0;
        *logging = Ref::owning(found);
        return 1;
    }
    if (PyErr_Occurred()) return -1;
    if (!import_it) return 0;
    *logging = import_module("logging");
    return *logging ? 1 : -1;
}

// The logger "Crawlspan" where the module keeps it once made
// (logging.Logger.manager.loggerDict, read without the module's lock, as
// getLogger reads it first): 1 with it in *logger, 0 when it is not there
// (not made yet, a placeholder, a module without that dictionary), -1 on
// error.
int kept_logger(PyObject* logging, Ref* logger) {
    Ref logger_class, manager, loggers;
    int found = optional_attr(logging, LogName::Logger, &logger_class);
    if (found > 0) found = optional_attr(logger_class.get(), LogName::manager, &manager);
    if (found > 0) found = optional_attr(manager.get(), LogName::loggerDict, &loggers);
    if (found <= 0 || !PyDict_Check(loggers.get())) return found < 0 ? -1 : 0;
    PyObject* kept = dict_get(loggers.get(), word(LogText::logger_name));  // borrowed
    if (kept == nullptr) return PyErr_Occurred() ? -1 : 0;
    Ref held = Ref::owning(kept);
    int is_logger = PyObject_IsInstance(held.get(), logger_class.get());
    if (is_logger <= 0) return is_logger;
    *logger = std::move(held);
    return 1;
}

// logging.getLogger("Crawlspan"), through the module at this moment.
int crawlspan_logger(bool import_it, Ref* logger) {
    Ref logging;
    int loaded = logging_module(import_it, &logging);
    if (loaded <= 0) return loaded;
    int kept = kept_logger(logging.get(), logger);
    if (kept != 0) return kept;
    *logger = call_method(logging.get(), LogName::getLogger, word(LogText::logger_name));
    return *logger ? 1 : -1;
}

Ref level_number(LogLevel level) { return integer(static_cast<long>(level)); }

int ask_logger(LogLevel level) {
    Ref logger;
    int found = crawlspan_logger(level >= LogLevel::warning, &logger);
    if (found <= 0) return found;
    Ref number = level_number(level);
    Ref enabled = number ? call_method(logger.get(), LogName::isEnabledFor, number.get()) : Ref();
    return enabled ? PyObject_IsTrue(enabled.get()) : -1;
}

}  // namespace

bool init_log() { return make_words<LogName>() && make_words<LogText>(); }

int log_wanted(LogLevel level) {
    const unsigned bit = level_bit(level);
    if (t_levels.inside && (t_levels.asked & bit)) return (t_levels.wanted & bit) ? 1 : 0;
    int wanted = ask_logger(level);
    // (Asking ran Python code, which may have made and ended calls of its
    // own: each restored what it found, so the span is this call's again.)
    if (wanted >= 0 && t_levels.inside) {
        t_levels.asked |= bit;
        if (wanted) t_levels.wanted |= bit;
    }
    return wanted;
}

bool log_message(LogLevel level, PyObject* message) {
    Ref logger;
    int found = crawlspan_logger(true, &logger);
    if (found < 0) return false;
    Ref number = level_number(level);
    return number && call_method(logger.get(), LogName::log, number.get(), message);
}

Ref without_credentials(PyObject* text) {
    if (!is_text(text)) return Ref::owning(text);
    // No '@': nothing to hide, and no pattern to run.
    Chars chars(text);
    if (chars.find('@', 0, chars.size()) == chars.size()) return Ref::owning(text);
    Ref re = module_name(Name::re);
    if (!re) return re;
    Ref once = integer(1);
    if (!once) return once;
    return call_method(re.get(), LogName::sub, word(LogText::credentials_pattern),
                       word(LogText::hidden_credentials), text, once.get());
}

bool is_secret_header(PyObject* name) {
    return ascii_equals(name, "authorization", Letters::any_case) ||
           ascii_equals(name, "proxy-authorization", Letters::any_case) ||
           ascii_equals(name, "cookie", Letters::any_case);
}

LogCall::LogCall()
    : saved_asked_(t_levels.asked), saved_wanted_(t_levels.wanted), saved_inside_(t_levels.inside) {
    t_levels = {0, 0, true};
}

LogCall::~LogCall() { t_levels = {saved_asked_, saved_wanted_, saved_inside_}; }

}  // namespace crawlspan
