// The exchange through the request library this module imported: the session cookie goes to the
// portal alone (no redirect is followed, even to the portal's own login page), an answer is read
// piece by piece up to a bound, and with VORLEK_TIMEOUT the whole exchange runs on a worker thread
// the caller stops waiting for at the bound, whatever the portal trickles.
#include "portal/answer.hpp"
#include "portal/connections.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

namespace portal {
namespace {

constexpr Py_ssize_t kPiece = 64 * 1024;  // bytes asked of the library at a time
constexpr long kRedirectStatuses[] = {301, 302, 303, 307, 308};
constexpr char kExchangeName[] = "vorlek exchange";
constexpr std::size_t kLongestAddress = 200;  // characters of a redirect's target shown

// The exception types of the exchanges the module ends itself. They never leave a query's
// catch-all, so they are in no namespace; made at the first exchange, kept for the process's life.
struct Kinds {
    Ref redirected;
    Ref to_login;
    Ref too_large;
    Ref too_long;
};

Kinds& kinds()
{
    static Kinds& made = *new Kinds();
    return made;
}

bool make_kinds()
{
    Kinds& made = kinds();
    if (made.too_long) return true;
    Ref redirected = Ref::steal(PyErr_NewException("vorlek.Redirected", nullptr, nullptr));
    Ref to_login = Ref::steal(PyErr_NewException("vorlek.RedirectedToLogin", nullptr, nullptr));
    Ref too_large = Ref::steal(PyErr_NewException("vorlek.AnswerTooLarge", nullptr, nullptr));
    Ref too_long = Ref::steal(PyErr_NewException("vorlek.ExchangeTooLong", PyExc_TimeoutError, nullptr));
    if (!redirected || !to_login || !too_large || !too_long) return false;
    made.redirected = std::move(redirected);
    made.to_login = std::move(to_login);
    made.too_large = std::move(too_large);
    made.too_long = std::move(too_long);
    return true;
}

// One exchange, filled in by the thread that runs it: the caller's, or a worker of its own when
// the exchange has a time bound.
struct Exchange {
    Ref send, args, keywords;            // the call: send(*args, **keywords)
    Ref read_args, read_keywords;        // what each read of the answer asks
    Ref response;                        // once the answer's head has come
    long status = 0;                     // its HTTP status
    Ref location;                        // a redirect's target: its body is then not read
    Ref scratch;                         // what a step looks up on the way
    Ref read;                            // the response's read
    Ref piece;                           // the last piece read
    Ref pieces;                          // the body as read so far: a list of bytes
    Py_ssize_t size = 0;                 // their bytes
    bool too_large = false;              // the body passed kLargestAnswer: no more of it is read
    bool whole = false;                  // the body was read to its end: the connection may serve again
    Ref error;                           // the exception that ended the exchange
    Sent sent;                           // what a kept connection told of the request
    std::atomic<bool> abandoned{false};  // the caller waits no more: stop at the next piece
};

void drop_exchange(PyObject* capsule) { delete static_cast<Exchange*>(PyCapsule_GetPointer(capsule, kExchangeName)); }

// Whether the answer is a redirect, noting its target in `x.location`; false with an exception set.
bool note_redirect(Exchange& x)
{
    x.scratch = py::attr(x.response.get(), "status_code");
    if (!x.scratch) return false;
    x.status = PyLong_AsLong(x.scratch.get());
    if (x.status == -1 && PyErr_Occurred()) return false;
    if (std::find(std::begin(kRedirectStatuses), std::end(kRedirectStatuses), x.status) == std::end(kRedirectStatuses))
        return true;
    x.scratch = py::attr(x.response.get(), "headers");
    PyObject* key = py::name("location");
    if (!x.scratch || !key) return false;
    // A redirect without an address to go to is read like any other answer.
    x.location = py::call_method(x.scratch.get(), "get", key);
    if (!x.location) return false;
    if (!PyUnicode_Check(x.location.get())) x.location = Ref();
    return true;
}

// The exchange itself: the request, then the body, a piece at a time, up to the bound. Every
// reference it holds is in `x`, none on its stack: on interpreters before 3.14 a worker thread
// that wakes while the interpreter shuts down is ended where it stands, its stack unwound without
// the interpreter's lock, and a reference dropped then could free an object under another thread.
// False with an exception set.
bool transfer(Exchange& x)
{
    {
        Watching watching(x.sent);
        x.response = Ref::steal(PyObject_Call(x.send.get(), x.args.get(), x.keywords.get()));
    }
    if (!x.response || !note_redirect(x)) return false;
    if (x.location) return true;
    x.scratch = py::attr(x.response.get(), "raw");
    if (!x.scratch) return false;
    // read1 gives what one read of the connection brings, so a trickle is looked at between its
    // bytes; an older urllib3 has only read, which waits for the whole piece.
    x.read = py::attr(x.scratch.get(), "read1");
    if (!x.read) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        x.read = py::attr(x.scratch.get(), "read");
        if (!x.read) return false;
    }
    while (!x.abandoned.load()) {
        x.piece = Ref::steal(PyObject_Call(x.read.get(), x.read_args.get(), x.read_keywords.get()));
        if (!x.piece) return false;
        if (!PyBytes_Check(x.piece.get()) || PyBytes_GET_SIZE(x.piece.get()) == 0) {  // its end
            x.whole = true;
            return true;
        }
        Py_ssize_t size = PyBytes_GET_SIZE(x.piece.get());
        if (size > kLargestAnswer - x.size) {
            // What came is dropped at once: nothing of such an answer is read.
            x.too_large = true;
            return PyList_SetSlice(x.pieces.get(), 0, PY_SSIZE_T_MAX, nullptr) == 0;
        }
        x.size += size;
        if (PyList_Append(x.pieces.get(), x.piece.get()) < 0) return false;
    }
    return true;
}

// The worker thread's body. Neither noexcept nor holding a reference on its stack: see transfer.
PyObject* run_exchange(PyObject* capsule, PyObject*)
{
    auto* x = static_cast<Exchange*>(PyCapsule_GetPointer(capsule, kExchangeName));
    if (!x) return nullptr;
    if (!transfer(*x)) x->error = py::take_error();
    // Nobody waits for an exchange past its bound: its connection is closed, never kept, and what
    // its failure holds is let go now.
    if (x->abandoned.load()) {
        if (x->response) {
            x->scratch = py::attr(x->response.get(), "raw");
            if (x->scratch) x->scratch = py::call_method(x->scratch.get(), "close");
            PyErr_Clear();
        }
        if (x->error) let_go(x->error.get());
    }
    Py_RETURN_NONE;
}

PyMethodDef g_run_exchange = {"exchange", run_exchange, METH_NOARGS, nullptr};

Ref new_exchange(PyObject* send, PyObject* url, PyObject* cookie, PyObject* body, PyObject* wait)
{
    auto* x = new Exchange();
    Ref capsule = Ref::steal(PyCapsule_New(x, kExchangeName, drop_exchange));
    if (!capsule) {
        delete x;
        return {};
    }
    x->send = Ref::borrow(send);
    x->args = py::tuple({url});
    x->keywords = Ref::steal(PyDict_New());
    Ref piece = Ref::steal(PyLong_FromSsize_t(kPiece));
    x->read_args = piece ? py::tuple({piece.get()}) : Ref();
    x->read_keywords = Ref::steal(PyDict_New());
    x->pieces = Ref::steal(PyList_New(0));
    if (!x->args || !x->keywords || !x->read_args || !x->read_keywords || !x->pieces) return {};
    // The plain call's arguments, then what keeps the cookie at the portal and the answer in hand.
    bool made = py::set_item(x->keywords.get(), "cookies", cookie) &&
                (!body || py::set_item(x->keywords.get(), "json", body)) &&
                (!wait || py::set_item(x->keywords.get(), "timeout", wait)) &&
                py::set_item(x->keywords.get(), "allow_redirects", Py_False) &&
                py::set_item(x->keywords.get(), "stream", Py_True) &&
                py::set_item(x->read_keywords.get(), "decode_content", Py_True);
    return made ? std::move(capsule) : Ref();
}

// Runs the exchange on a worker thread and waits for it until `timeout` seconds from now. True
// when it ran to its end (its outcome in `x`); false with an exception set when the bound passed
// (ExchangeTooLong) or a stop came while waiting. The worker then stops at its next piece.
bool run_within(PyObject* capsule, Exchange& x, PyObject* timeout)
{
    const auto start = std::chrono::steady_clock::now();
    const double bound = PyFloat_AsDouble(timeout);
    if (bound == -1.0 && PyErr_Occurred()) return false;
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref thread_type = threading ? py::attr(threading.get(), "Thread") : Ref();
    Ref target = Ref::steal(PyCFunction_New(&g_run_exchange, capsule));
    Ref name = py::constant(kExchangeName);
    if (!thread_type || !target || !name) return false;
    // A daemon: a worker still waiting on a portal that trickles must not hold the process at exit.
    Ref thread = py::call(thread_type.get(), {}, {{"target", target.get()}, {"name", name.get()}, {"daemon", Py_True}});
    if (!thread || !py::call_method(thread.get(), "start")) return false;
    const double left = bound - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Ref wait = Ref::steal(PyFloat_FromDouble(std::max(left, 0.0)));
    Ref joined = wait ? py::call_method(thread.get(), "join", wait.get()) : Ref();
    Ref alive = joined ? py::call_method(thread.get(), "is_alive") : Ref();
    int running = alive ? PyObject_IsTrue(alive.get()) : -1;
    if (running == 0) return true;
    x.abandoned.store(true);
    if (running > 0) {
        // The connections the batch keeps on this thread are shut down, so that the exchange's
        // thread ends now instead of whenever the portal lets it.
        interrupt_kept();
        Ref a_moment = Ref::steal(PyFloat_FromDouble(1.0));
        Ref ended = a_moment ? py::call_method(thread.get(), "join", a_moment.get()) : Ref();
        if (!ended && !py::drop_unless_stop()) return false;
        PyErr_SetObject(kinds().too_long.get(), x.response ? Py_True : Py_False);
    }
    return false;
}

// The response of an exchange that is over keeps the body as read, whole or not, as if the
// library had read it itself: a later look at its `text` (the description of a failure) then
// reads the connection no further; and the connection is given back. False with an exception set.
bool settle(Exchange& x, Ref& content)
{
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    content = empty ? py::call_method(empty.get(), "join", x.pieces.get()) : Ref();
    if (!content || PyList_SetSlice(x.pieces.get(), 0, PY_SSIZE_T_MAX, nullptr) < 0) return false;
    if (!x.response) return true;
    PyObject* response = x.response.get();
    // A connection whose answer was not read to its end is closed: kept, it would hand the rest
    // of that answer to the next exchange.
    if (!x.whole) {
        x.scratch = py::attr(response, "raw");
        if (!x.scratch || !py::call_method(x.scratch.get(), "close")) return false;
    }
    if (PyObject_SetAttrString(response, "_content", content.get()) < 0 ||
        PyObject_SetAttrString(response, "_content_consumed", Py_True) < 0)
        return false;
    return static_cast<bool>(py::call_method(response, "close"));
}

// Where a redirect points, as scheme://host:port/path resolved against the address asked: no
// user, query, fragment or path parameter (";jsessionid=..."), where a portal may put a session;
// every character outside printable ASCII escaped, since the line is shown on a terminal.
Ref redirect_target(PyObject* response, PyObject* location)
{
    // The header's bytes read as UTF-8, as the library reads a Location it follows.
    Ref latin1 = py::constant("latin-1");
    Ref utf8_name = py::constant("utf-8");
    Ref replace = py::constant("replace");
    Ref bytes = latin1 && utf8_name && replace ? py::call_method(location, "encode", latin1.get(), replace.get()) : Ref();
    Ref address = bytes ? py::call_method(bytes.get(), "decode", utf8_name.get(), replace.get()) : Ref();
    if (!address) return {};
    Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
    Ref url = parse ? py::attr(response, "url") : Ref();
    Ref joined = url ? py::call_method(parse.get(), "urljoin", url.get(), address.get()) : Ref();
    Ref parts = joined ? py::call_method(parse.get(), "urlsplit", joined.get()) : Ref();
    Ref scheme = parts ? py::attr(parts.get(), "scheme") : Ref();
    Ref host = scheme ? py::attr(parts.get(), "hostname") : Ref();
    Ref path = host ? py::attr(parts.get(), "path") : Ref();
    if (!path) return {};
    Ref port = py::attr(parts.get(), "port");  // ValueError for a port out of range: none shown
    bool port_readable = static_cast<bool>(port);
    if (!port_readable && !py::drop_unless_stop()) return {};

    auto utf8 = [](PyObject* text) -> std::string {
        Py_ssize_t size = 0;
        const char* data = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    };
    std::string protocol = utf8(scheme.get());
    std::string name = utf8(host.get());
    if (PyErr_Occurred() && !py::drop_unless_stop()) return {};
    std::string where = protocol;
    if (!name.empty()) {
        where += "://";
        where += name.find(':') != std::string::npos ? "[" + name + "]" : name;
        if (port_readable && PyLong_Check(port.get()))
            where += ":" + std::to_string(PyLong_AsLong(port.get()));
        else if (port_readable && (protocol == "http" || protocol == "https"))
            where += protocol == "https" ? ":443" : ":80";
    }
    else {
        where += ":";
    }
    std::string segments = utf8(path.get());
    if (PyErr_Occurred() && !py::drop_unless_stop()) return {};
    if (segments.empty() && !name.empty()) segments = "/";
    bool in_parameters = false;
    for (char c : segments) {
        if (c == '/') in_parameters = false;
        else if (c == ';') in_parameters = true;
        if (!in_parameters) where += c;
    }

    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    for (char c : where) {
        auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte < 0x7F) {
            shown += c;
        }
        else {
            shown += '%';
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xF];
        }
    }
    if (shown.size() > kLongestAddress) shown = shown.substr(0, kLongestAddress) + "…";
    return Ref::steal(PyUnicode_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size())));
}

// Null, with the redirect the answer was set as the exchange's failure: its text in English, and
// its status and target apart (attributes `status` and `target`), for a description in other words.
Ref redirected(const Exchange& x)
{
    Ref target = redirect_target(x.response.get(), x.location.get());
    if (!target) return {};
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(target.get(), &size);
    if (!utf8) return {};
    bool to_login = names_login_page(std::string_view(utf8, static_cast<std::size_t>(size)));
    PyObject* kind = to_login ? kinds().to_login.get() : kinds().redirected.get();
    Ref status = Ref::steal(PyLong_FromLong(x.status));
    Ref message = status ? Ref::steal(PyUnicode_FromFormat("HTTP %ld to %U", x.status, target.get())) : Ref();
    Ref error = message ? py::call(kind, message.get()) : Ref();
    if (!error || PyObject_SetAttrString(error.get(), "status", status.get()) < 0 ||
        PyObject_SetAttrString(error.get(), "target", target.get()) < 0)
        return {};
    PyErr_SetObject(kind, error.get());
    return {};
}

// Whether the answer's Content-Type names a charset ("text/html; charset=GBK"). Read as the
// library reads the header: parameters apart at ';', blanks and quotes around a key or a value
// dropped.
enum class [[nodiscard]] Charset { Failed, Unnamed, Named };
Charset names_charset(PyObject* response)
{
    Ref headers = py::attr(response, "headers");
    PyObject* header = py::name("content-type");
    Ref type = headers && header ? py::call_method(headers.get(), "get", header) : Ref();
    if (!type) return Charset::Failed;
    if (!PyUnicode_Check(type.get())) return Charset::Unnamed;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(type.get(), &size);
    if (!utf8) return Charset::Failed;
    auto trimmed = [](std::string_view s) {
        constexpr std::string_view kAround = " \t\"'";
        std::size_t first = s.find_first_not_of(kAround);
        if (first == std::string_view::npos) return std::string_view();
        return s.substr(first, s.find_last_not_of(kAround) - first + 1);
    };
    std::string_view rest(utf8, static_cast<std::size_t>(size));
    for (std::size_t semicolon = rest.find(';'); semicolon != std::string_view::npos;) {
        rest.remove_prefix(semicolon + 1);
        semicolon = rest.find(';');
        std::string_view parameter = rest.substr(0, semicolon);
        std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = trimmed(parameter.substr(0, equals));
        bool is_charset = name.size() == 7 && std::equal(name.begin(), name.end(), "charset", [](char a, char b) {
                              return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                          });
        if (is_charset && !trimmed(parameter.substr(equals + 1)).empty()) return Charset::Named;
    }
    return Charset::Unnamed;
}

// The encoding JSON text is in, from its first bytes (RFC 8259 allows UTF-8 alone on the wire,
// RFC 4627 read the others from the pattern of zero bytes), as the interpreter's json reads bytes.
const char* json_encoding(const unsigned char* b, Py_ssize_t n)
{
    auto starts = [&](std::string_view mark) {
        return static_cast<std::size_t>(n) >= mark.size() && std::equal(mark.begin(), mark.end(), b, [](char m, unsigned char c) {
                   return static_cast<unsigned char>(m) == c;
               });
    };
    using namespace std::string_view_literals;
    if (starts("\x00\x00\xFE\xFF"sv) || starts("\xFF\xFE\x00\x00"sv)) return "utf-32";
    if (starts("\xFE\xFF"sv) || starts("\xFF\xFE"sv)) return "utf-16";
    if (starts("\xEF\xBB\xBF"sv)) return "utf-8-sig";
    if (n >= 4) {
        if (!b[0]) return b[1] ? "utf-16-be" : "utf-32-be";
        if (!b[1]) return b[2] || b[3] ? "utf-16-le" : "utf-32-le";
    }
    else if (n == 2) {
        if (!b[0]) return "utf-16-be";
        if (!b[1]) return "utf-16-le";
    }
    return "utf-8";
}

// The answer's text. A byte that does not decode becomes U+FFFD, as the library's own `text` has it.
Ref decoded(PyObject* response, PyObject* content)
{
    Charset charset = names_charset(response);
    if (charset == Charset::Failed) return {};
    if (charset == Charset::Named) {
        // A byte-order mark the named charset leaves in place (UTF-8's) is no part of the JSON:
        // RFC 8259 lets a reader ignore it, and the library's own decoding does not.
        Ref text = py::attr(response, "text");
        if (!text || !PyUnicode_Check(text.get()) || PyUnicode_GetLength(text.get()) == 0 ||
            PyUnicode_READ_CHAR(text.get(), 0) != 0xFEFF)
            return text;
        return Ref::steal(PyUnicode_Substring(text.get(), 1, PyUnicode_GetLength(text.get())));
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(content, &data, &size) < 0) return {};
    const char* encoding = json_encoding(reinterpret_cast<const unsigned char*>(data), size);
    return Ref::steal(PyUnicode_Decode(data, size, encoding, "replace"));
}

}  // namespace

bool names_login_page(std::string_view address)
{
    std::string lowered(address);
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lowered.find("login") != std::string::npos;
}

Ref bounded_text(PyObject* send, PyObject* url, PyObject* cookie, PyObject* body, const Settings& settings,
                 PyObject* wait, Ref& response)
{
    if (!make_kinds()) return {};
    Ref capsule;
    Exchange* x = nullptr;
    for (bool sent_again = false;; sent_again = true) {
        // Once the batch has stopped, no exchange of its goes out.
        if (interrupted()) {
            PyErr_SetString(PyExc_ConnectionAbortedError, "the batch stopped");
            return {};
        }
        capsule = new_exchange(send, url, cookie, body, wait);
        if (!capsule) return {};
        x = static_cast<Exchange*>(PyCapsule_GetPointer(capsule.get(), kExchangeName));
        if (settings.timeout) {
            if (!run_within(capsule.get(), *x, settings.timeout.get())) return {};
        }
        else if (!transfer(*x)) {
            x->error = py::take_error();
        }
        // A kept connection the portal closed while it waited is found so only when the request
        // goes out on it: the request, which never reached the portal, goes out once more. Once
        // only: a second failure is the exchange's.
        if (!x->error || x->response || sent_again || !send_again(x->sent)) break;
        let_go(x->error.get());
    }
    response = Ref::borrow(x->response.get());

    Ref content;
    bool settled = settle(*x, content);
    if (x->error) {
        // The exchange's own failure is the one to tell, unless settling it met a stop.
        if (!settled && py::stop_requested()) return {};
        PyErr_Clear();
        py::set_error(std::move(x->error));
        return {};
    }
    if (!settled) return {};
    if (x->location) return redirected(*x);
    if (x->too_large) {
        PyErr_Format(kinds().too_large.get(), "more than %zd bytes", kLargestAnswer);
        return {};
    }
    return decoded(x->response.get(), content.get());
}

void let_go(PyObject* failure)
{
    ErrorAside pending;
    Ref link = Ref::borrow(failure);
    for (int depth = 0; link && depth < 12; ++depth) {
        Ref trace = Ref::steal(PyException_GetTraceback(link.get()));
        while (trace && trace.get() != Py_None) {
            Ref frame = py::attr(trace.get(), "tb_frame");
            // A frame still running refuses to be cleared: it holds what it holds.
            Ref cleared = frame ? py::call_method(frame.get(), "clear") : Ref();
            PyErr_Clear();
            trace = py::attr(trace.get(), "tb_next");
        }
        PyErr_Clear();
        PyException_SetTraceback(link.get(), Py_None);
        Ref next = Ref::steal(PyException_GetCause(link.get()));
        if (!next) next = Ref::steal(PyException_GetContext(link.get()));
        link = std::move(next);
    }
}

Refusal refusal_of(PyObject* failure)
{
    const Kinds& made = kinds();
    if (!made.too_long || !failure) return Refusal::None;
    auto is = [failure](const Ref& kind) {
        return PyObject_TypeCheck(failure, reinterpret_cast<PyTypeObject*>(kind.get())) != 0;
    };
    if (is(made.to_login)) return Refusal::LoginRedirect;
    if (is(made.redirected)) return Refusal::Redirect;
    if (is(made.too_large)) return Refusal::TooLarge;
    if (is(made.too_long)) return Refusal::TooLong;
    return Refusal::None;
}

}  // namespace portal
