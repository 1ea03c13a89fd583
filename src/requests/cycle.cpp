// The request cycle that GetWrapper, PostWrapper and GetToFile share: debug
// line, referer, attempts with retries, cookie-store recovery, reading,
// decoding, page log, result; the deadline of the call across them.
#include <Python.h>

#include <utility>

#include "requests.hpp"

#include "body_stream.hpp"

#include "../core/limits.hpp"
#include "../core/url.hpp"

namespace crawlspan {

namespace {

struct Verb {
    RequestText debug_prefix;  // "CrawlSpan: GET "
    LogBytes log_prefix;       // "GET/SentURL: "
    bool posts;
};

const Verb kGet = {RequestText::get_line, LogBytes::get_log, false};
const Verb kPost = {RequestText::post_line, LogBytes::post_log, true};

Outcome fail() { return Outcome::answer(Outcome::raised); }

// 1 when `type` is (a subclass of) the class `owner.<cls>`, 0 when not or
// when `owner` has no such class, -1 on error.
int is_optional_class(PyObject* type, PyObject* owner, Name cls) {
    Ref found;
    int has = optional_attr(owner, cls, &found);
    return has <= 0 ? has : PyErr_GivenExceptionMatches(type, found.get()) ? 1 : 0;
}

// Whether `type` is the host's malformed-URL error, looked up through the
// module name httplib at the moment of use: no attempt can mend such a URL.
int is_malformed_url(PyObject* type) {
    Ref httplib = module_name(Name::httplib);
    return httplib ? is_optional_class(type, httplib.get(), Name::InvalidURL) : -1;
}

// Whether `type` is the host's error for a certificate of another host
// name (not a network error on every interpreter), from the ssl module at
// the moment of use; an interpreter without ssl has no such error.
int is_certificate_error(PyObject* type) {
    Ref ssl = import_module("ssl");
    if (!ssl) return clear_expected_error({PyExc_ImportError}) ? 0 : -1;
    return is_optional_class(type, ssl.get(), Name::CertificateError);
}

// 1 when `o` is an instance of `owner.<cls>`, 0 when not or when `owner` has
// no such class, -1 on error.
int is_optional_instance(PyObject* o, PyObject* owner, Name cls) {
    Ref found;
    int has = optional_attr(owner, cls, &found);
    return has <= 0 ? has : PyObject_IsInstance(o, found.get());
}

// Whether a retried failure is one that no later attempt mends: a
// certificate that fails its check (untrusted, expired, or for another host
// name), or a URL that the host refused itself (a URLError whose reason is a
// text, as "no host given", where a network failure has an error). The
// classes are looked up at the moment of use. 1, 0, or -1 on error.
int is_lasting_failure(PyObject* exc) {
    Ref urllib2 = module_name(Name::urllib2);
    if (!urllib2) return -1;
    int answered = is_optional_instance(exc, urllib2.get(), Name::HTTPError);
    if (answered != 0) return answered < 0 ? -1 : 0;
    int wrapped = is_optional_instance(exc, urllib2.get(), Name::URLError);
    if (wrapped < 0) return -1;
    Ref cause = Ref::owning(exc);
    if (wrapped) {
        int found = optional_attr(exc, Name::reason, &cause);
        if (found <= 0) return found;
        if (is_text(cause.get())) return 1;
    }
    Ref ssl = import_module("ssl");
    if (!ssl) return clear_expected_error({PyExc_ImportError}) ? 0 : -1;
    int certificate = is_optional_instance(cause.get(), ssl.get(), Name::CertificateError);
    if (certificate != 0) return certificate;
    // Before 3.7 an untrusted certificate is an SSLError that says so.
    int tls = is_optional_instance(cause.get(), ssl.get(), Name::SSLError);
    if (tls <= 0) return tls;
    Ref reason;
    int found = optional_attr(cause.get(), Name::reason, &reason);
    if (found <= 0) return found;
    return equals(reason.get(), word(RequestText::certificate_verify_failed));
}

// The network and protocol failures after which the next attempt starts.
// The classes are looked up at the moment of use; 1 when `type` is one of
// them, 0 when not, -1 when a lookup failed.
int is_retried(PyObject* type) {
    static const Name kRetried[][2] = {{Name::urllib2, Name::HTTPError},
                                       {Name::urllib2, Name::URLError},
                                       {Name::httplib, Name::HTTPException},
                                       {Name::socket, Name::error}};
    for (const auto& entry : kRetried) {
        Ref cls = module_attr(entry[0], entry[1]);
        if (!cls) return -1;
        if (PyErr_GivenExceptionMatches(type, cls.get())) {
            int malformed = is_malformed_url(type);
            return malformed < 0 ? -1 : !malformed;
        }
    }
    return is_certificate_error(type);
}

// self.opener.open(request), stored as HTTPresp.
bool send(PyObject* self, PyObject* request) {
    Ref opener = get_attr(self, Client::opener);
    if (!opener) return false;
    Ref response = call_method(opener.get(), Name::open, request);
    return response && set_attr(self, Client::HTTPresp, response.get());
}

// 1 when the failed send is answered by another attempt (or 0 as the
// result), 0 when its exception is to leave the call, -1 on a new error.
// The exception of the send is taken into the record in the first case
// (*last: no attempt follows), kept raised in the second.
int absorb_retried_failure(PyObject* self, PyObject* attempt, CallRecord* record, bool* last) {
    PendingError failure;
    int retried = is_retried(failure.type());
    if (retried <= 0) {
        if (retried == 0) failure.restore();
        return retried;
    }
    PyObject* exc = failure.value();  // borrowed
    if (exc == nullptr) return -1;
    drop_tracebacks(exc);
    // (What cannot be told of the failure leaves it one that is retried.)
    int lasting = is_lasting_failure(exc);
    if (lasting < 0 && !clear_expected_error()) return -1;
    int again = record_failure(record, exc, lasting == 1);
    if (again < 0) return -1;
    Ref attempts = get_attr(self, Client::NumOfAttempts);
    if (!attempts) return -1;
    int is_last = equals(attempt, attempts.get());
    if (is_last < 0) return -1;
    *last = is_last == 1 || again == 0;
    return 1;
}

// The post body: what a later attempt may send again of the post data. Bytes, text, the
// form-encoded dict and a sequence are sent whole by every attempt. A file
// (anything with read) or an iterator is used up by the attempt that sends
// it: one that can tell its position is rewound there before each later
// attempt; one that cannot is sent by one attempt only, and a failed attempt
// then ends the call, since the next would send an empty or partial body.
class PostBody {
public:
    // False with the exception set when examining `data` failed.
    bool start(PyObject* data) {
        data_ = data;
        if (data == nullptr || data == Py_None || is_text(data) || PyObject_CheckBuffer(data))
            return true;
        Ref read, tell;
        int readable = optional_attr(data, Name::read, &read);
        int tells = readable > 0 ? optional_attr(data, Name::tell, &tell) : 0;
        if (readable < 0 || tells < 0) return false;
        if (tells) {
            position_ = call(tell.get());
            if (position_) return true;
            if (!clear_io_failure()) return false;
        }
        int iterator = readable ? 1 : is_iterator(data);
        if (iterator < 0) return false;
        once_ = iterator != 0;
        return true;
    }
    // Whether no later attempt may send the body again.
    bool sent_once() const { return once_; }
    // Before a later sending: back to where the body started. 1 when done
    // (or nothing to do), 0 when the body cannot go back, -1 on error.
    int rewind() {
        if (!position_) return once_ ? 0 : 1;
        if (call_method(data_, Name::seek, position_.get())) return 1;
        return clear_io_failure() ? 0 : -1;
    }

private:
    // Clears a file's refusal to tell or seek (an unseekable stream, a
    // closed file); false when the failure is another.
    static bool clear_io_failure() {
        return clear_expected_error({PyExc_EnvironmentError, PyExc_ValueError});
    }
    PyObject* data_ = nullptr;  // borrowed from the call
    Ref position_;
    bool once_ = false;
};

constexpr long kCountedAttempts = 1000;

// The attempt numbers, as range(1, NumOfAttempts + 1) gives them. With the
// interpreter's own range and a plain integer count they are counted here,
// which gives the same numbers without making the range.
class AttemptNumbers {
public:
    bool start(PyObject* self) {
        Ref range = builtin_name(Name::range);
        if (!range) return false;
        Ref attempts = get_attr(self, Client::NumOfAttempts);
        if (!attempts) return false;
        // (A count beyond what a crawl uses goes to range itself, which may
        // refuse it: 2's range builds a list.)
        if (is_builtin_range(range.get()) && exact_long(attempts.get(), &last_) &&
            last_ <= kCountedAttempts)
            return true;
        last_ = -1;
        Ref one = integer(1);
        Ref end = one ? Ref::consuming(PyNumber_Add(attempts.get(), one.get())) : Ref();
        Ref numbers = end ? call(range.get(), one.get(), end.get()) : Ref();
        iterator_ = numbers ? Ref::consuming(PyObject_GetIter(numbers.get())) : Ref();
        return static_cast<bool>(iterator_);
    }
    // The next number: 1 with it in *number, 0 at the end, -1 on error.
    int next(Ref* number) {
        if (iterator_) {
            return next_item(iterator_.get(), number);
        }
        if (next_ > last_) return 0;
        *number = integer(next_++);
        return *number ? 1 : -1;
    }

private:
    Ref iterator_;
    long next_ = 1, last_ = 0;
};

// What one call fetches: the client, the URL, the post data as sent (None
// for a GET), what the referer step chose, and the file the body goes to
// (GetToFile; NULL for a page).
struct Fetch {
    PyObject* self;
    PyObject* url;
    PyObject* post_data;
    const RefererChoice* referer;
    const BodyFile* file;
};

// The 0 of a call whose deadline passed, with the deadline's timeout behind
// it.
Outcome past_deadline(const CallLimits* limits) {
    raise_deadline(limits);
    return Outcome::because(Outcome::zero);
}

// The client's limits when its call under way has passed its deadline.
const CallLimits* passed(PyObject* self) {
    const CallLimits* limits = find_limits(self);
    return deadline_passed(limits) ? limits : nullptr;
}

// Before a later attempt: the policy's wait (no longer than the call has
// left), and the post body back at its start. 1 to go on, 0 when the body
// cannot be sent again (the call gives 0), -1 on error.
int ready_again(PyObject* self, CallRecord* record, PostBody* post_body) {
    double left = -1;
    if (const CallLimits* limits = find_limits(self)) wait_bound(limits, -1, &left);
    if (!wait_before_attempt(record, left)) return -1;
    return post_body->rewind();
}

// The record of an attempt after the first, for the log: the URL, the
// attempt's number and the failure of the one before.
bool log_retry(const Fetch& fetch, PyObject* attempt, const CallRecord* record) {
    PyObject* failure = record->error ? record->error.get() : Py_None;  // borrowed
    return log_event(LogLevel::info, {piece::text(LogText::retry_line), piece::url(fetch.url),
                                      piece::text(LogText::attempt_part), piece::str(attempt),
                                      piece::text(LogText::after_part), piece::shown_str(failure)});
}

// The debug line of an attempt after the first. (The number is compared in
// debug mode only: a script's range may give anything.)
bool trace_attempt(PyObject* self, PyObject* attempt, PyObject* one) {
    auto later = [&] { return compare(attempt, one, Op::gt); };
    return trace_if(self, later, {piece::text(RequestText::attempt_line), piece::str(attempt)});
}

// The attempt's request, urllib2.Request(url, data, HeaderData), marked
// with its client and the list of the redirects it follows.
Ref new_request(const Fetch& fetch, PyObject* redirects) {
    Ref request_class = module_attr(Name::urllib2, Name::Request);
    if (!request_class) return request_class;
    Ref table = get_attr(fetch.self, Client::HeaderData);
    if (!table) return table;
    Ref request = call(request_class.get(), fetch.url, fetch.post_data, table.get());
    if (!request) return request;
    if (fetch.referer->automatic && !mark_automatic_referer(request.get())) return Ref();
    if (fetch.referer->profiled && !mark_request_context(request.get(), fetch.referer->context))
        return Ref();
    if (!mark_sending_client(request.get(), fetch.self, redirects)) return Ref();
    return request;
}

// What sending an attempt's request came to.
enum class Sent { response, retried, given_up, raised };

// Sends the request; a broken cookie store (a KeyError) is replaced and the
// request sent once more; a failure that is retried goes into the record.
Sent send_attempt(const Fetch& fetch, PyObject* request, PyObject* redirects, PyObject* attempt,
                  CallRecord* record, PostBody* post_body) {
    if (send(fetch.self, request)) return Sent::response;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        // (Through the client: a subclass or an instance may replace it.)
        PyErr_Clear();
        if (!call_method(fetch.self, Client::ImportCookies, Py_None)) return Sent::raised;
        // The request goes again from its start.
        if (PyList_SetSlice(redirects, 0, PyList_GET_SIZE(redirects), nullptr) != 0)
            return Sent::raised;
        if (post_body->rewind() < 0 || !send(fetch.self, request)) return Sent::raised;
        return Sent::response;
    }
    bool last = false;
    int retried = absorb_retried_failure(fetch.self, attempt, record, &last);
    if (retried <= 0) return Sent::raised;
    return last || post_body->sent_once() ? Sent::given_up : Sent::retried;
}

// Whether the body is read in pieces: for a file, or within a cap (below
// 0: none).
long long body_cap(PyObject* self) {
    const CallLimits* limits = find_limits(self);
    return limits != nullptr ? limits->max_bytes : -1;
}

// The response's body: read whole, or in pieces (for a file, or within the
// client's cap) and then already decoded (`decoded`); "Error" (the text
// itself as the body, for the later steps to take as they take a page) when
// the read failed; 0 when the deadline passed meanwhile.
Outcome read_body(const Fetch& fetch, CallRecord* record, bool* decoded) {
    Ref response = get_attr(fetch.self, Client::HTTPresp);
    if (response) record_response(record, response.get());
    const long long cap = body_cap(fetch.self);
    *decoded = response && (fetch.file != nullptr || cap >= 0);
    Outcome body = Outcome::answer(Outcome::raised);
    if (*decoded) {
        body = read_in_pieces(response.get(), cap, fetch.file);
    } else {
        Ref whole = response ? call_method(response.get(), Name::read) : Ref();
        body = whole ? Outcome::of(std::move(whole)) : Outcome::because(Outcome::error_text);
    }
    if (body.kind == Outcome::error_text) {
        // (A read that ended at the deadline ends the call as the deadline
        // does.)
        if (const CallLimits* limits = passed(fetch.self)) return past_deadline(limits);
        body.result = Ref::owning(word(RequestText::error));
    }
    return body;
}

// The attempts, up to NumOfAttempts: the body of the response read, its
// "Error", 0 when no attempt read a response or the deadline passed, or an
// exception.
Outcome run_attempts(const Fetch& fetch, CallRecord* record, bool* decoded) {
    AttemptNumbers numbers;
    PostBody post_body;
    Ref one;
    if (!numbers.start(fetch.self) || !(one = integer(1)) || !post_body.start(fetch.post_data))
        return fail();
    Ref attempt;
    for (bool first = true;; first = false) {
        int more = numbers.next(&attempt);
        if (more <= 0) return more < 0 ? fail() : Outcome::answer(Outcome::zero);
        int ready = first ? 1 : ready_again(fetch.self, record, &post_body);
        if (ready <= 0) return ready < 0 ? fail() : Outcome::answer(Outcome::zero);
        if (const CallLimits* limits = passed(fetch.self)) return past_deadline(limits);
        if (!first && !log_retry(fetch, attempt.get(), record)) return fail();
        if (!trace_attempt(fetch.self, attempt.get(), one.get())) return fail();
        Ref redirects = Ref::consuming(PyList_New(0));
        Ref request = redirects ? new_request(fetch, redirects.get()) : Ref();
        if (!request) return fail();
        record_attempt(record, redirects.get());
        const Sent sent =
            send_attempt(fetch, request.get(), redirects.get(), attempt.get(), record, &post_body);
        switch (sent) {
            case Sent::response: return read_body(fetch, record, decoded);
            case Sent::retried:
            case Sent::given_up:
                if (const CallLimits* limits = passed(fetch.self)) return past_deadline(limits);
                if (sent == Sent::retried) continue;
                return Outcome::answer(Outcome::zero);
            case Sent::raised: return fail();
        }
    }
}

// The Content-Encoding of the last response; the "Error" answer when the
// response has no headers to ask.
Outcome content_encoding(PyObject* self) {
    Ref response = get_attr(self, Client::HTTPresp);
    Ref headers = response ? get_attr(response.get(), Name::headers) : Ref();
    Ref coding = headers
                     ? call_method(headers.get(), Name::get, word(RequestText::content_encoding))
                     : Ref();
    if (coding) return Outcome::of(std::move(coding));
    bool no_headers;
    {
        PendingError failure;
        Ref attribute_error = builtin_name(Name::AttributeError);
        if (!attribute_error) return fail();
        no_headers = failure.matches(attribute_error.get());
        failure.restore();
    }
    return no_headers ? Outcome::because(Outcome::error_text) : fail();
}

// The page log in debug mode: a short header, then the page. Every piece
// goes in as a byte string, so logging cannot break a call. The pieces are
// made in order and the first failure ends the log.
bool log_page(PyObject* self, const Verb& verb, PyObject* url, PyObject* post_data,
              PyObject* page) {
    Ref log_text;
    auto add = [&log_text](Ref piece) {
        if (!piece) return false;
        log_text =
            log_text ? Ref::consuming(PyNumber_Add(log_text.get(), piece.get())) : std::move(piece);
        return static_cast<bool>(log_text);
    };
    auto constant = [](LogBytes b) { return Ref::owning(word(b)); };
    if (!add(constant(verb.log_prefix)) || !add(as_bytes(url)) ||
        !add(constant(LogBytes::curr_url)))
        return false;
    // (Through the client: a subclass or an instance may replace it.)
    Ref current = call_method(self, Client::GetCurrPage);
    if (!current || !add(as_bytes(current.get()))) return false;
    if (verb.posts && (!add(constant(LogBytes::post_data)) || !add(as_bytes(post_data))))
        return false;
    if (!add(constant(LogBytes::blank_line)) || !add(as_bytes(page))) return false;
    // (Through the client: a subclass or an instance may replace it.)
    return static_cast<bool>(call_method(self, Client::LogSource, log_text.get()));
}

// The post data as the attempts send it: a dict form-encoded, text as the
// request object takes it.
Ref post_data_of(PyObject* data) {
    if (!PyDict_Check(data)) return post_data_as_sent(data);
    Ref encode = module_attr(Name::urllib, Name::urlencode);
    Ref encoded = encode ? call(encode.get(), data) : Ref();
    return encoded ? post_data_as_sent(encoded.get()) : Ref();
}

// The result of a call whose step did not come to a value.
Ref answer(const Outcome& outcome) {
    switch (outcome.kind) {
        case Outcome::zero: return integer(0);
        case Outcome::error_text: return Ref::owning(word(RequestText::error));
        default: return Ref();
    }
}

// The page, logged in debug mode.
Ref finish_page(const Verb& verb, PyObject* self, PyObject* url, PyObject* post_data, Ref page) {
    int on = debug_on(self);
    if (on < 0) return Ref();
    if (on && !log_page(self, verb, url, post_data, page.get())) return Ref();
    return page;
}

Ref request_cycle(const Verb& verb, PyObject* self, PyObject* url, PyObject* data,
                  PyObject* referer, const BodyFile* file = nullptr) {
    if (file != nullptr) {
        if (!trace(self, {piece::text(verb.debug_prefix), piece::url(url),
                          piece::text(RequestText::to_file_part), piece::shown_str(file->path)}))
            return Ref();
    } else if (!trace(self, {piece::text(verb.debug_prefix), piece::url(url)})) {
        return Ref();
    }
    RefererChoice choice;
    if (!apply_referer(self, url, referer, &choice)) return Ref();
    choice.context.posted = verb.posts;

    Ref post_data = verb.posts ? post_data_of(data) : Ref::owning(Py_None);
    if (!post_data) return post_data;

    CallRecord* record = call_record(self);
    if (record == nullptr) return Ref();
    record_start(record);
    bool in_pieces = false;
    Outcome body = Outcome::answer(Outcome::raised);
    {
        CallDeadline deadline(self);
        body = run_attempts({self, url, post_data.get(), &choice, file}, record, &in_pieces);
    }
    if (body.kind == Outcome::zero && body.cause) record_result(record, body.cause.get());
    // A file's "Error" is its 0.
    if (file != nullptr && body.kind == Outcome::error_text) {
        record_result(record, body.cause.get());
        return integer(0);
    }
    if (!body.result) return answer(body);
    // From here the call answers with a page or "Error": what the record
    // keeps is the failure behind an "Error", nothing behind a page.
    record_result(record, body.cause.get());
    if (file != nullptr) return std::move(body.result);
    if (in_pieces) {
        if (body.kind != Outcome::value) return answer(body);
        return finish_page(verb, self, url, post_data.get(), std::move(body.result));
    }
    Outcome coding = content_encoding(self);
    if (coding.kind == Outcome::error_text) record_result(record, coding.cause.get());
    if (coding.kind != Outcome::value) return answer(coding);
    Outcome decoded =
        decode_body(self, body.result.get(), coding.result.get(), body.kind == Outcome::error_text);
    if (decoded.cause) record_result(record, decoded.cause.get());
    if (decoded.kind != Outcome::value) return answer(decoded);
    return finish_page(verb, self, url, post_data.get(), std::move(decoded.result));
}

}  // namespace

bool init_request_words() {
    return make_words<RequestText>() && make_words<LogBytes>() && init_stream_words();
}

Ref get_wrapper(PyObject* self, PyObject* url, PyObject* referer) {
    return request_cycle(kGet, self, url, nullptr, referer);
}

Ref post_wrapper(PyObject* self, PyObject* url, PyObject* data, PyObject* referer) {
    return request_cycle(kPost, self, url, data, referer);
}

Ref get_to_file(PyObject* self, PyObject* url, PyObject* path, PyObject* referer,
                PyObject* progress) {
    if (!is_text(path) && !PyBytes_Check(path)) {
        PyErr_Format(PyExc_TypeError, "GetToFile: path must be a string, not %.100s",
                     Py_TYPE(path)->tp_name);
        return Ref();
    }
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_Format(PyExc_TypeError, "GetToFile: progress must be callable or None, not %.100s",
                     Py_TYPE(progress)->tp_name);
        return Ref();
    }
    const BodyFile file = {path, progress};
    return request_cycle(kGet, self, url, nullptr, referer, &file);
}

}  // namespace crawlspan
