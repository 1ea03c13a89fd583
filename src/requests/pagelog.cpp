// The page-source log: every page of a debug-mode request goes into a file
// named after the second it was logged in, and into CrawlSpan_latest.html.
#include <Python.h>

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "requests.hpp"

namespace crawlspan {

namespace {

// os.path.join(os.getcwd(), "CrawlSpan_debug"), the working directory read afresh.
Ref debug_dir_path() {
    Ref os = module_name(Name::os);
    if (!os) return os;
    Ref cwd = call_method(os.get(), Name::getcwd);
    if (!cwd) return cwd;
    Ref os_path = get_attr(os.get(), Name::path);
    if (!os_path) return os_path;
    return call_method(os_path.get(), Name::join, cwd.get(), text(Text::debug_dir));
}

#ifndef _WIN32
// The bytes of a path for the system calls (unicode in the file-system
// encoding); empty with TypeError for anything else or an embedded NUL.
Ref path_bytes(PyObject* path) {
    Ref bytes = PyUnicode_Check(path) ? Ref::consuming(encode_fs(path)) : Ref::owning(path);
    if (!bytes) return bytes;
    if (!PyBytes_Check(bytes.get()) ||
        std::strlen(PyBytes_AS_STRING(bytes.get())) !=
            static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))) {
        PyErr_SetString(PyExc_TypeError, "path must be a string without NUL characters");
        return Ref();
    }
    return bytes;
}

// IOError(code, reason, path), as a failed open raises it; the reason is the
// system's text for the code unless given.
bool raise_io_error(int code, PyObject* path, const char* reason = nullptr) {
    Ref error = Ref::consuming(PyObject_CallFunction(
        PyExc_IOError, const_cast<char*>("isO"), code, reason ? reason : std::strerror(code), path));
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return false;
}

// Whether a directory (not a link to one) stands at `path` now.
bool directory_stands(PyObject* path) {
    Ref bytes = path_bytes(path);
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    struct stat st;
    return lstat(PyBytes_AS_STRING(bytes.get()), &st) == 0 && S_ISDIR(st.st_mode);
}
#endif

bool make_debug_dir() {
    Ref dir = debug_dir_path();
    if (!dir) return false;
    Ref os_path = module_attr(Name::os, Name::path);
    if (!os_path) return false;
    Ref found = call_method(os_path.get(), Name::exists, dir.get());
    if (!found) return false;
    int exists = PyObject_IsTrue(found.get());
    if (exists < 0) return false;
    if (exists) return true;
    Ref again = debug_dir_path();
    if (!again) return false;
    Ref os = module_name(Name::os);
    if (!os) return false;
    // The logs hold post data and page contents: the directory is private.
    Ref mode = integer(0700);
    if (!mode) return false;
    if (call_method(os.get(), Name::mkdir, again.get(), mode.get())) return true;
#ifndef _WIN32
    // Another client made it first: it is used as if it had existed.
    if (PyErr_ExceptionMatches(PyExc_OSError)) {
        PendingError failure;
        PyObject* value = failure.value();
        Ref code = value ? Ref::consuming(PyObject_GetAttrString(value, "errno")) : Ref();
        bool raced = code && PyInteger_Check(code.get()) &&
                     PyInteger_AsLong(code.get()) == EEXIST && directory_stands(again.get());
        PyErr_Clear();
        if (raced) return true;
        failure.restore();
    }
#endif
    return false;
}

// str(int(round(time.time()))): the current second.
Ref time_stamp() {
    Ref now_fn = module_attr(Name::time, Name::time);
    if (!now_fn) return now_fn;
    Ref now = call(now_fn.get());
    if (!now) return now;
    Ref round_fn = builtin_name(Name::round);
    if (!round_fn) return round_fn;
    Ref rounded = call(round_fn.get(), now.get());
    if (!rounded) return rounded;
    Ref whole = Ref::consuming(PyNumber_ToInt(rounded.get()));
    if (!whole) return whole;
    return Ref::consuming(PyObject_Str(whole.get()));
}

#ifndef _WIN32
// Opens `file_name` in the debug folder `dir` for writing as mode "w" does,
// as the file object of `path`. The folder must be a real directory of this
// user that nobody else may write to, and the file is never reached through
// a symbolic link: otherwise the log could be sent into a folder someone
// else controls, or overwrite any file the crawler may write.
Ref open_log_file(PyObject* dir, PyObject* file_name, PyObject* path) {
    Ref dir_bytes = path_bytes(dir);
    Ref name_bytes = dir_bytes ? path_bytes(file_name) : Ref();
    Ref path_text = name_bytes ? path_bytes(path) : Ref();
    if (!path_text) return Ref();
    int dir_fd = ::open(PyBytes_AS_STRING(dir_bytes.get()),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
        int code = errno;
        struct stat link;
        if (lstat(PyBytes_AS_STRING(dir_bytes.get()), &link) == 0 && S_ISLNK(link.st_mode)) {
            raise_io_error(ELOOP, dir, "debug folder is a symbolic link");
        } else {
            raise_io_error(code, dir);
        }
        return Ref();
    }
    struct stat st;
    const char* unsafe = nullptr;
    if (fstat(dir_fd, &st) != 0) {
        int code = errno;
        ::close(dir_fd);
        raise_io_error(code, dir);
        return Ref();
    }
    if (st.st_uid != geteuid()) {
        unsafe = "debug folder is owned by another user";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        unsafe = "debug folder is writable by group or others";
    }
    if (unsafe != nullptr) {
        ::close(dir_fd);
        raise_io_error(EPERM, dir, unsafe);
        return Ref();
    }
    int fd = ::openat(dir_fd, PyBytes_AS_STRING(name_bytes.get()),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    int code = errno;
    ::close(dir_fd);
    if (fd < 0) {
        raise_io_error(code, path, code == ELOOP ? "page log file is a symbolic link" : nullptr);
        return Ref();
    }
    return file_over_fd(fd, path_text.get());
}
#else
// On Windows the file is opened as the built-in file opens it.
Ref open_log_file(PyObject* /*dir*/, PyObject* /*file_name*/, PyObject* path) {
    return open_file(path);
}
#endif

// Writes `src` in one write into `file_name` of the debug folder and closes
// the file. A file left open by a failure is closed when it is released.
bool write_whole(PyObject* file_name, PyObject* src) {
    Ref dir = debug_dir_path();
    if (!dir) return false;
    Ref os_path = module_attr(Name::os, Name::path);
    if (!os_path) return false;
    Ref path = call_method(os_path.get(), Name::join, dir.get(), file_name);
    if (!path) return false;
    Ref file = open_log_file(dir.get(), file_name, path.get());
    if (!file) return false;
    Ref payload = file_payload(src);
    if (!payload || !call_method(file.get(), Name::write, payload.get())) {
        // The file is closed at once, the write's error kept.
        PendingError failure;
        if (!call_method(file.get(), Name::close)) PyErr_Clear();
        failure.restore();
        return false;
    }
    return static_cast<bool>(call_method(file.get(), Name::close));
}

}  // namespace

Ref log_source(PyObject* const* a) {
    PyObject* src = a[1];
    if (!make_debug_dir()) return Ref();
    Ref stamp = time_stamp();
    if (!stamp) return stamp;
    Ref page_name =
        concat({text(Text::page_file_prefix), stamp.get(), text(Text::page_file_suffix)});
    if (!page_name) return page_name;
    if (!write_whole(page_name.get(), src)) return Ref();
    if (!write_whole(text(Text::latest_file), src)) return Ref();
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
