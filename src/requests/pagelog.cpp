// The page-source log: every page of a debug-mode request goes into a file
// named after the second it was logged in, and into CrawlSpan_latest.html.
#include "requests.hpp"

namespace crawlspan {

namespace {

const char kDebugDir[] = "CrawlSpan_debug";

// os.path.join(os.getcwd(), "CrawlSpan_debug"), the working directory read afresh.
Ref debug_dir_path() {
    Ref os = module_name(Name::os);
    if (!os) return os;
    Ref cwd = call_method(os.get(), Name::getcwd);
    if (!cwd) return cwd;
    Ref os_path = get_attr(os.get(), Name::path);
    if (!os_path) return os_path;
    Ref dir_name = text(kDebugDir);
    if (!dir_name) return dir_name;
    return call_method(os_path.get(), Name::join, cwd.get(), dir_name.get());
}

// The path of `file_name` inside the debug directory.
Ref debug_file_path(PyObject* file_name) {
    Ref dir = debug_dir_path();
    if (!dir) return dir;
    Ref os_path = module_attr(Name::os, Name::path);
    if (!os_path) return os_path;
    return call_method(os_path.get(), Name::join, dir.get(), file_name);
}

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
    return mode && call_method(os.get(), Name::mkdir, again.get(), mode.get());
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
    Ref whole = Ref::consuming(PyNumber_Int(rounded.get()));
    if (!whole) return whole;
    return Ref::consuming(PyObject_Str(whole.get()));
}

// Opens `path` with mode "w", writes `src` in one write and closes it. A
// file left open by a failure is closed when it is released.
bool write_whole(PyObject* path, PyObject* src) {
    Ref mode = text("w");
    if (!mode) return false;
    Ref file = call(reinterpret_cast<PyObject*>(&PyFile_Type), path, mode.get());
    if (!file) return false;
    if (!call_method(file.get(), Name::write, src)) return false;
    return static_cast<bool>(call_method(file.get(), Name::close));
}

}  // namespace

Ref log_source(PyObject* const* a) {
    PyObject* src = a[1];
    if (!make_debug_dir()) return Ref();
    Ref stamp = time_stamp();
    if (!stamp) return stamp;
    Ref prefix = text("CrawlSpan_");
    Ref suffix = text(".html");
    if (!prefix || !suffix) return Ref();
    Ref page_name = concat({prefix.get(), stamp.get(), suffix.get()});
    if (!page_name) return page_name;
    Ref page_path = debug_file_path(page_name.get());
    if (!page_path || !write_whole(page_path.get(), src)) return Ref();
    Ref latest_name = text("CrawlSpan_latest.html");
    if (!latest_name) return latest_name;
    Ref latest_path = debug_file_path(latest_name.get());
    if (!latest_path || !write_whole(latest_path.get(), src)) return Ref();
    return Ref::owning(Py_True);
}

}  // namespace crawlspan
