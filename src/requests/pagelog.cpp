// The page-source log: every page of a debug-mode request goes into a file
// named after the second it was logged in, and into CrawlSpan_latest.html.
// Its files, and GetToFile's, are replaced whole (ReplacedFile).
#include <Python.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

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
    return call_method(os_path.get(), Name::join, cwd.get(), word(RequestText::debug_dir));
}

#ifndef _WIN32
// The bytes of a path for the system calls (unicode in the file-system
// encoding); empty with TypeError for anything else or an embedded NUL.
Ref path_bytes(PyObject* path) {
    Ref bytes = PyUnicode_Check(path) ? Ref::consuming(encode_fs(path)) : Ref::owning(path);
    if (!bytes) return bytes;
    if (!PyBytes_Check(bytes.get()) || std::strlen(PyBytes_AS_STRING(bytes.get())) !=
                                           static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))) {
        PyErr_SetString(PyExc_TypeError, "path must be a string without NUL characters");
        return Ref();
    }
    return bytes;
}

// IOError(code, reason, path), as a failed open raises it; the reason is the
// system's text for the code unless given.
bool raise_io_error(int code, PyObject* path, const char* reason = nullptr) {
    Ref error = Ref::consuming(PyObject_CallFunction(PyExc_IOError, const_cast<char*>("isO"), code,
                                                     reason ? reason : std::strerror(code), path));
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return false;
}

// Whether a directory (not a link to one) stands at `path` now.
bool directory_stands(PyObject* path) {
    Ref bytes = path_bytes(path);
    if (!bytes) {
        clear_expected_error();  // (what must reach the caller stays raised)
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
        // An error of this look itself is dropped, unless it must reach
        // the caller.
        if (!clear_expected_error()) return false;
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

// Writes `payload` to the file object and closes it; on failure the file is
// closed at once, the write's error kept.
bool write_and_close(PyObject* file, PyObject* src) {
    Ref payload = file_payload(src);
    if (!payload || !call_method(file, Name::write, payload.get())) {
        PendingError failure;
        // The close's own failure is dropped, unless it must reach the caller.
        if (!call_method(file, Name::close) && !clear_expected_error()) return false;
        failure.restore();
        return false;
    }
    return static_cast<bool>(call_method(file, Name::close));
}

#ifndef _WIN32
// A folder open for the files made in it: a real directory, not reached
// through a symbolic link, and no file in it is either; the debug folder
// must also be this user's and writable by nobody else. Otherwise the log
// could be sent into a folder someone else controls, or a file written over
// any file the crawler may write.
class LogFolder {
public:
    LogFolder() = default;
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;
    ~LogFolder() {
        if (fd_ >= 0) ::close(fd_);
    }

    // False with IOError set when the folder cannot be used.
    bool open(PyObject* dir, bool private_folder = true) {
        Ref dir_bytes = path_bytes(dir);
        if (!dir_bytes) return false;
        fd_ = ::open(PyBytes_AS_STRING(dir_bytes.get()),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) {
            int code = errno;
            struct stat link;
            if (lstat(PyBytes_AS_STRING(dir_bytes.get()), &link) == 0 && S_ISLNK(link.st_mode))
                return raise_io_error(ELOOP, dir,
                                      private_folder ? "debug folder is a symbolic link"
                                                     : "folder is a symbolic link");
            return raise_io_error(code, dir);
        }
        if (!private_folder) return true;
        struct stat st;
        if (fstat(fd_, &st) != 0) return raise_io_error(errno, dir);
        if (st.st_uid != geteuid())
            return raise_io_error(EPERM, dir, "debug folder is owned by another user");
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return raise_io_error(EPERM, dir, "debug folder is writable by group or others");
        return true;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A new file of this process in the folder, for the page that replaces
// `file_name`: made exclusively (never an existing file or link), mode 0600,
// and named after the process and a count. The descriptor, or -1 with
// IOError set; its name goes to `temp`.
struct TempName {
    char text[256];
};

int open_replacement(const LogFolder& folder, const char* file_name, PyObject* path,
                     TempName* temp) {
    static unsigned long made = 0;  // the interpreter lock guards it
    for (int tries = 0; tries < 100; ++tries) {
        int n = std::snprintf(temp->text, sizeof temp->text, ".%.200s.%ld.%lu.tmp", file_name,
                              static_cast<long>(getpid()), ++made);
        if (n < 0 || static_cast<size_t>(n) >= sizeof temp->text) break;
        int fd = ::openat(folder.fd(), temp->text,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            raise_io_error(errno, path);
            return -1;
        }
    }
    raise_io_error(EEXIST, path);
    return -1;
}

// Writes `src` whole into `file_name` of the debug folder `dir`: into a new
// file beside it first, which then replaces it in one rename, so that a
// reader (or another writer) never meets half a page or two pages mixed.
bool write_whole_in(PyObject* dir, PyObject* file_name, PyObject* path, PyObject* src) {
    ReplacedFile replaced;
    if (!replaced.open(dir, file_name, path, true)) return false;
    Ref path_text = path_bytes(path);
    if (!path_text) return false;
    Ref file = file_over_fd(replaced.release_fd(), path_text.get());
    return file && write_and_close(file.get(), src) && replaced.commit();
}
#else
// On Windows the file is opened as the built-in file opens it.
bool write_whole_in(PyObject* /*dir*/, PyObject* /*file_name*/, PyObject* path, PyObject* src) {
    Ref file = open_file(path);
    return file && write_and_close(file.get(), src);
}
#endif

// Writes `src` in one write into `file_name` of the debug folder.
bool write_whole(PyObject* file_name, PyObject* src) {
    Ref dir = debug_dir_path();
    if (!dir) return false;
    Ref os_path = module_attr(Name::os, Name::path);
    if (!os_path) return false;
    Ref path = call_method(os_path.get(), Name::join, dir.get(), file_name);
    if (!path) return false;
    return write_whole_in(dir.get(), file_name, path.get(), src);
}

}  // namespace

#ifndef _WIN32
struct ReplacedFile::Place {
    LogFolder folder;
    Ref path;
    Ref final_name;
    TempName temp;
};

ReplacedFile::ReplacedFile() = default;

ReplacedFile::~ReplacedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (place_ && !committed_) unlinkat(place_->folder.fd(), place_->temp.text, 0);
}

bool ReplacedFile::open(PyObject* dir, PyObject* file_name, PyObject* path, bool private_folder) {
    place_.reset(new (std::nothrow) Place());
    if (!place_) {
        PyErr_NoMemory();
        return false;
    }
    Place& p = *place_;
    if (!p.folder.open(dir, private_folder)) {
        place_.reset();
        return false;
    }
    p.final_name = path_bytes(file_name);
    p.path = p.final_name ? Ref::owning(path) : Ref();
    if (!p.path) {
        place_.reset();
        return false;
    }
    const char* final_name = PyBytes_AS_STRING(p.final_name.get());
    struct stat st;
    if (fstatat(p.folder.fd(), final_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        place_.reset();
        return raise_io_error(
            ELOOP, path,
            private_folder ? "page log file is a symbolic link" : "file is a symbolic link");
    }
    fd_ = open_replacement(p.folder, final_name, path, &p.temp);
    if (fd_ < 0) {
        place_.reset();
        return false;
    }
    return true;
}

int ReplacedFile::release_fd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool ReplacedFile::close_fd() {
    if (fd_ < 0) return true;
    int fd = release_fd();
    if (::close(fd) == 0) return true;
    return raise_io_error(errno, place_->path.get());
}

bool ReplacedFile::commit() {
    if (!close_fd()) return false;
    Place& p = *place_;
    if (renameat(p.folder.fd(), p.temp.text, p.folder.fd(),
                 PyBytes_AS_STRING(p.final_name.get())) != 0)
        return raise_io_error(errno, p.path.get());
    committed_ = true;
    return true;
}

bool raise_file_error(int code, PyObject* path) { return raise_io_error(code, path); }
#else
struct ReplacedFile::Place {};
ReplacedFile::ReplacedFile() = default;
ReplacedFile::~ReplacedFile() = default;
bool ReplacedFile::open(PyObject*, PyObject*, PyObject*, bool) {
    PyErr_SetString(PyExc_NotImplementedError, "files replaced whole need a POSIX system");
    return false;
}
int ReplacedFile::release_fd() { return -1; }
bool ReplacedFile::close_fd() { return true; }
bool ReplacedFile::commit() { return false; }
bool raise_file_error(int code, PyObject* path) {
    (void)path;
    errno = code;
    PyErr_SetFromErrno(PyExc_IOError);
    return false;
}
#endif

Ref log_source(PyObject* /*self*/, PyObject* src) {
    if (!make_debug_dir()) return Ref();
    Ref stamp = time_stamp();
    if (!stamp) return stamp;
    Ref page_name = concat(
        {word(RequestText::page_file_prefix), stamp.get(), word(RequestText::page_file_suffix)});
    if (!page_name) return page_name;
    if (!write_whole(page_name.get(), src)) return Ref();
    if (!write_whole(word(RequestText::latest_file), src)) return Ref();
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
