// The request methods: the GET/POST cycle, the record of each call and the
// retry policy, the accessors of what the last call did, body decoding and
// the page-source log.
#ifndef CRAWLSPAN_REQUESTS_REQUESTS_HPP
#define CRAWLSPAN_REQUESTS_REQUESTS_HPP

#include <Python.h>

#include <memory>
#include <utility>

#include "../core/client_attributes.hpp"
#include "../core/request_context.hpp"
#include "../core/trace.hpp"
#include "../host/host.hpp"

namespace crawlspan {

// The constant strings of the request methods: their answers, console
// lines, header names and page-log names, made once at load.
// clang-format off
#define CRAWLSPAN_REQUEST_TEXTS(X)                                                  \
    X(error, "Error") X(content_encoding, "Content-Encoding")                      \
    X(get_line, "CrawlSpan: GET ") X(post_line, "CrawlSpan: POST ")                \
    X(attempt_line, "CrawlSpan: Request timeout. Attempt# ")                       \
    X(debug_dir, "CrawlSpan_debug") X(page_file_prefix, "CrawlSpan_")              \
    X(page_file_suffix, ".html") X(latest_file, "CrawlSpan_latest.html")          \
    X(retry_after, "Retry-After") X(every_status, "all")                          \
    X(policy_line, "CrawlSpan: Retry policy: statuses ") X(backoff_part, " / backoff ") \
    X(retry_after_part, " / Retry-After ")                                        \
    X(certificate_verify_failed, "CERTIFICATE_VERIFY_FAILED")                     \
    X(referrer_policy, "Referrer-Policy") X(to_file_part, " > ")
// clang-format on
CRAWLSPAN_TEXT_TABLE(RequestText, CRAWLSPAN_REQUEST_TEXTS)

// The constant pieces of the page log, a byte string on both lines.
// clang-format off
#define CRAWLSPAN_LOG_BYTES(X)                                                     \
    X(get_log, "GET/SentURL: ") X(post_log, "POST/SentURL: ")                     \
    X(curr_url, "\nCurrURL: ") X(post_data, "\nPostData: ") X(blank_line, "\n\n")
// clang-format on
CRAWLSPAN_BYTES_TABLE(LogBytes, CRAWLSPAN_LOG_BYTES)

// Makes the folder's words; false with the exception set.
bool init_request_words();

// What a step of the request cycle came to: a value, one of the two answers
// that stand for a failure the caller is told by result ("Error" and 0), or
// an exception to pass on (set). The attempts answer "Error" with the text
// itself as result when the body could not be read: the later steps take it
// as the body.
struct Outcome {
    enum Kind { value, error_text, zero, raised } kind;
    Ref result;
    Ref cause;  // the exception behind an "Error" or a 0 answer (or body)

    static Outcome of(Ref v) {
        return v ? Outcome{value, std::move(v), Ref()} : Outcome{raised, Ref(), Ref()};
    }
    static Outcome answer(Kind k) { return Outcome{k, Ref(), Ref()}; }
    // The answer `k` for the exception being raised, which it takes over,
    // when it is one a step answers for (of the Exception family, not
    // MemoryError: expected_error_raised); any other is passed on.
    static Outcome because(Kind k) {
        if (!expected_error_raised()) return Outcome{raised, Ref(), Ref()};
        return Outcome{k, Ref(), take_exception()};
    }
};

// policy.cpp: the client's retry policy (a new client's: every error
// status retried, no wait).
struct RetryPolicy {
    Ref statuses;  // the error statuses retried (a frozenset); empty: every one
    double backoff = 0;
    double retry_after = 0;
    // A policy other than a new client's: a failure that no attempt mends
    // ends the call.
    bool chosen = false;
};

// record.cpp: the record of a client's last request call, with the client's
// retry policy, made at the client's first call (or policy).
struct CallRecord {
    Ref status;    // empty for None (or for the answered response's own)
    Ref answered;  // the response the call received, asked for its status when needed
    Ref error;     // empty for None
    long attempts = 0;
    Ref redirects;     // the list of the redirects the last attempt followed; empty: none
    double asked = 0;  // the wait the last failure's Retry-After asks, capped
    RetryPolicy policy;
};
CallRecord* call_record(PyObject* self);  // NULL with the exception set
CallRecord* find_record(PyObject* self);  // NULL when the client has none
// At the start of a call: no status, no error, no attempt, no redirect.
void record_start(CallRecord* r);
// An attempt, whose request carries `redirects` (the list of the hops it
// follows, filled by the redirect handler).
void record_attempt(CallRecord* r, PyObject* redirects);
// The status of a response received (None for one that tells none). What
// the record asks of the response or of an error never fails the call: what
// cannot be read is not known.
void record_response(CallRecord* r, PyObject* response);
// The exception instance that ended an attempt (kept without traceback, an
// HTTPError's body read up to a bound and closed, its status and
// Retry-After noted): 1 when the policy retries it, 0 when it ends the call
// (its status; or, `lasting`, a failure that no attempt mends, under a
// policy other than a new client's), -1 with what must reach the caller
// raised.
int record_failure(CallRecord* r, PyObject* exc, bool lasting);
// The call's outcome: the exception behind its answer, or NULL for none.
void record_result(CallRecord* r, PyObject* cause);
// The status a response tells (its getcode()), or None: what cannot be
// read (a failure of the Exception family) is not known.
Ref status_of(PyObject* response);

// policy.cpp
Ref set_retry_policy(PyObject* self, PyObject* statuses, PyObject* backoff, PyObject* retry_after);
// Waits before the next attempt as the policy says, `most` seconds at most
// (below 0: no bound).
bool wait_before_attempt(CallRecord* r, double most = -1);
// The wait an HTTPError's Retry-After asks (for a 429 or 503 answer, when
// the policy honours it), noted in the record as `asked`.
bool note_retry_after(CallRecord* r, PyObject* error, PyObject* code);

// after.cpp: what the last call did.
Ref get_status(PyObject* self);
Ref get_error(PyObject* self);
Ref get_attempts(PyObject* self);
Ref get_response_header(PyObject* self, PyObject* headername);
Ref get_curr_page(PyObject* self);
Ref get_redirects(PyObject* self);

// cycle.cpp
Ref get_wrapper(PyObject* self, PyObject* url, PyObject* referer);
Ref post_wrapper(PyObject* self, PyObject* url, PyObject* data, PyObject* referer);
// GET whose body goes to the file at `path` as it arrives: the count of
// bytes written, or 0.
Ref get_to_file(PyObject* self, PyObject* url, PyObject* path, PyObject* referer,
                PyObject* progress);

// referer.cpp: sets or removes the "Referer" entry before the attempts.
// What the choice was: whether an entry taken from the previous page was
// set (`automatic`), and for a client under its profile of
// SetBrowserProfile (`profiled`) the context its requests carry.
struct RefererChoice {
    bool automatic = false;
    bool profiled = false;
    RequestContext context;
};
bool apply_referer(PyObject* self, PyObject* url, PyObject* referer, RefererChoice* choice);

// decode.cpp
Ref gzip_deflate(PyObject* self, PyObject* inputdata);
// The page for a body sent with the given Content-Encoding: the page, the
// "Error" answer when the body cannot be decoded, or an exception when the
// coding itself cannot be examined. `unread`: the body is the "Error" of a
// read that failed.
Outcome decode_body(PyObject* self, PyObject* body, PyObject* coding, bool unread);
// The codings that decode_body undoes, by their names, in the order an
// Accept-Encoding names them: the module's DECODERS.
Ref content_decoders();

// pagelog.cpp
Ref log_source(PyObject* self, PyObject* src);
// A file replaced whole, as the page log replaces its files: a new file of
// mode 0600 made beside the final name (never an existing file or link),
// renamed into place by commit(); neither the folder nor the final name may
// be a symbolic link. Until committed, the end of the object removes the new
// file and leaves the old one.
class ReplacedFile {
public:
    ReplacedFile();
    ~ReplacedFile();
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;
    // Makes the new file for `file_name` in the folder `dir` (`path`: the
    // two joined, for messages); `private_folder`: the folder must also be
    // this user's and writable by nobody else. False with IOError set.
    bool open(PyObject* dir, PyObject* file_name, PyObject* path, bool private_folder);
    int fd() const { return fd_; }
    // The new file's descriptor, given up to the caller.
    int release_fd();
    // Closes the new file, then renames it into place; false with IOError set.
    bool commit();

private:
    bool close_fd();
    struct Place;
    std::unique_ptr<Place> place_;
    int fd_ = -1;
    bool committed_ = false;
};
// IOError(code, reason, path), raised (false).
bool raise_file_error(int code, PyObject* path);

}  // namespace crawlspan

#endif
