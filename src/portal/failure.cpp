// Describing a failed exchange: which connection failed and how, or what came back instead of
// JSON. Every piece is optional: a substitute request library need not have any of them.
#include "portal/failure.hpp"
#include "portal/answer.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>

namespace portal {
namespace {

constexpr int kDeepest = 12;  // links followed down an exception's chain of causes

bool type_named(PyObject* object, const char* name)
{
    PyObject* mro = Py_TYPE(object)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        const char* full = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name;
        const char* dot = std::strrchr(full, '.');
        if (std::strcmp(dot ? dot + 1 : full, name) == 0) return true;
    }
    return false;
}

// The next link down the chain: a request library wraps the error it met in its own, as an
// argument, a `reason`, or the cause or context of the raise.
Ref cause_of(PyObject* error)
{
    Ref reason = Ref::steal(PyObject_GetAttrString(error, "reason"));
    if (reason && PyExceptionInstance_Check(reason.get())) return reason;
    if (!reason && !py::drop_unless_stop()) return {};
    Ref args = Ref::steal(PyObject_GetAttrString(error, "args"));
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0 &&
        PyExceptionInstance_Check(PyTuple_GET_ITEM(args.get(), 0)))
        return Ref::borrow(PyTuple_GET_ITEM(args.get(), 0));
    if (!args && !py::drop_unless_stop()) return {};
    if (PyObject* cause = PyException_GetCause(error)) return Ref::steal(cause);
    return Ref::steal(PyException_GetContext(error));
}

// The deepest error of the operating system's down the chain: what really happened.
Ref system_error(PyObject* failure)
{
    Ref found;
    Ref link = Ref::borrow(failure);
    for (int depth = 0; link && depth < kDeepest; ++depth) {
        if (PyObject_TypeCheck(link.get(), reinterpret_cast<PyTypeObject*>(PyExc_OSError)) &&
            !type_named(link.get(), "RequestException") && !type_named(link.get(), "HTTPError"))
            found = Ref::borrow(link.get());
        link = cause_of(link.get());
        if (!link && PyErr_Occurred()) return {};
    }
    return found;
}

Ref text_of(PyObject* object)
{
    Ref text = Ref::steal(PyObject_Str(object));
    if (!text) return {};
    // One line, at a readable length.
    Ref words = py::call_method(text.get(), "split");
    if (!words) return {};
    Ref blank = py::text(" ");
    if (!blank) return {};
    Ref line = Ref::steal(PyUnicode_Join(blank.get(), words.get()));
    if (!line || PyUnicode_GetLength(line.get()) <= 200) return line;
    Ref cut = Ref::steal(PyUnicode_Substring(line.get(), 0, 200));
    return cut ? Ref::steal(PyUnicode_FromFormat("%U…", cut.get())) : Ref();
}

// A cause: its words, with a {name} field for each of `values`, kept with the values in `out`; the
// English cause they make is returned.
Ref said(Failure& out, const std::string& words, std::initializer_list<py::Keyword> values)
{
    out.words = Ref::steal(PyUnicode_FromStringAndSize(words.data(), static_cast<Py_ssize_t>(words.size())));
    out.values = Ref::steal(PyDict_New());
    if (!out.words || !out.values) return {};
    for (const py::Keyword& value : values)
        if (!py::set_item(out.values.get(), value.name, value.value)) return {};
    return py::call_method(out.words.get(), "format_map", out.values.get());
}

Ref text_from(const std::string& value)
{
    return Ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// "host:port" of the address the failed request went to. A request library bound in the
// module's place may follow a redirect away from the portal (to a login server, say), and a
// connection refused there is not the portal's doing. The portal's own setting when the failure
// does not say.
Ref address_of(PyObject* failure, const Settings& settings)
{
    auto the_setting = [&] {
        return PyErr_Occurred() && !py::drop_unless_stop() ? Ref() : Ref::borrow(settings.host.get());
    };
    Ref request = Ref::steal(PyObject_GetAttrString(failure, "request"));
    Ref url = request && request.get() != Py_None ? Ref::steal(PyObject_GetAttrString(request.get(), "url")) : Ref();
    if (!url || !PyUnicode_Check(url.get())) return the_setting();
    Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
    Ref parts = parse ? py::call_method(parse.get(), "urlsplit", url.get()) : Ref();
    Ref host = parts ? py::attr(parts.get(), "hostname") : Ref();
    Ref port = parts ? py::attr(parts.get(), "port") : Ref();
    Ref scheme = parts ? py::attr(parts.get(), "scheme") : Ref();
    if (!host || !port || !scheme || !PyUnicode_Check(host.get()) || !PyUnicode_Check(scheme.get()))
        return the_setting();
    if (port.get() == Py_None) {
        int secure = PyUnicode_CompareWithASCIIString(scheme.get(), "https") == 0;
        port = Ref::steal(PyLong_FromLong(secure ? 443 : 80));
        if (!port) return {};
    }
    bool ipv6 = PyUnicode_FindChar(host.get(), ':', 0, PyUnicode_GetLength(host.get()), 1) >= 0;
    return Ref::steal(PyUnicode_FromFormat(ipv6 ? "[%U]:%S" : "%U:%S", host.get(), port.get()));
}

// Whether the system's error is one the network recovers from by itself: the far end refused,
// reset or never answered, the network or the host is out of reach, a name cannot be resolved
// (the resolver's own outage looks the same as a name that is gone). False, with the exception
// set, for Ctrl-C or an exit request raised meanwhile.
bool passes(PyObject* system)
{
    if (PyErr_GivenExceptionMatches(system, PyExc_ConnectionError) ||
        PyErr_GivenExceptionMatches(system, PyExc_TimeoutError) || type_named(system, "gaierror"))
        return true;
    Ref code = py::attr(system, "errno");
    long number = code && PyLong_Check(code.get()) ? PyLong_AsLong(code.get()) : 0;
    if (PyErr_Occurred()) {
        py::drop_unless_stop();
        return false;
    }
    for (long passing : {ENETUNREACH, EHOSTUNREACH, ENETDOWN, ETIMEDOUT})
        if (number == passing) return true;
#ifdef EHOSTDOWN
    if (number == EHOSTDOWN) return true;
#endif
    return false;
}

// A time limit as it was set: 2 for 2.0, 0.25 for 0.25.
Ref seconds(PyObject* timeout)
{
    double value = PyFloat_AsDouble(timeout);
    if (value == -1.0 && PyErr_Occurred()) return {};
    if (value == static_cast<double>(static_cast<long long>(value)))
        return Ref::steal(PyUnicode_FromFormat("%lld", static_cast<long long>(value)));
    return Ref::steal(PyObject_Repr(timeout));
}

Ref request_failure(PyObject* failure, const Settings& settings, PyObject* limit, PyObject* connect, Failure& out)
{
    bool& outage = out.outage;
    Ref address = address_of(failure, settings);
    if (!address) return {};
    PyObject* host = address.get();
    bool connecting = type_named(failure, "ConnectTimeout");
    if (connecting || type_named(failure, "ReadTimeout") || type_named(failure, "Timeout")) {
        outage = out.not_the_cookie = true;
        if (connecting && connect) limit = connect;
        // Without a time limit of its own, only the operating system gives up on a connection.
        if (!limit)
            return said(out, connecting ? "no connection to {address}: the system gave up waiting"
                                        : "no answer from {address}: the system gave up waiting",
                        {{"address", host}});
        Ref span = seconds(limit);
        if (!span) return {};
        if (connecting) return said(out, "no connection to {address} within {seconds} s",
                                    {{"address", host}, {"seconds", span.get()}});
        return said(out, "no answer within {seconds} s", {{"seconds", span.get()}});
    }
    Ref system = system_error(failure);
    if (!system && PyErr_Occurred()) return {};
    if (system) {
        out.not_the_cookie = true;  // the connection itself failed: no cookie was even looked at
        outage = passes(system.get());
        if (PyErr_Occurred()) return {};
        if (PyErr_GivenExceptionMatches(system.get(), PyExc_ConnectionRefusedError))
            return said(out, "connection refused by {address}", {{"address", host}});
        if (PyErr_GivenExceptionMatches(system.get(), PyExc_TimeoutError))
            return said(out, "no answer from {address} in time", {{"address", host}});
        if (type_named(system.get(), "gaierror"))
            return said(out, "the host of {address} cannot be found", {{"address", host}});
        Ref text = text_of(system.get());
        if (!text) return {};
        return said(out, "connection to {address} failed: {error}", {{"address", host}, {"error", text.get()}});
    }
    Ref text = text_of(failure);
    if (!text) return {};
    if (type_named(failure, "ProtocolError")) {
        outage = out.not_the_cookie = true;  // the connection broke off mid-answer: the far end went away for a while
        // urllib3 gives its words and the error under them as two arguments: the words alone
        Ref args = py::attr(failure, "args");
        if (!args && !py::drop_unless_stop()) return {};
        if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0 &&
            PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0))) {
            text = text_of(PyTuple_GET_ITEM(args.get(), 0));
            if (!text) return {};
        }
        return said(out, "the connection to {address} broke off: {error}", {{"address", host}, {"error", text.get()}});
    }
    Ref kind = py::text(Py_TYPE(failure)->tp_name);
    if (!kind) return {};
    return said(out, "{kind}: {error}", {{"kind", kind.get()}, {"error", text.get()}});
}

// "HTTP 502, text/html": the status and the content type of a response, as far as it has them.
// False only for Ctrl-C or an exit request.
bool status_line(PyObject* response, std::string& line)
{
    Ref status = py::attr(response, "status_code");
    Ref status_text = status ? Ref::steal(PyObject_Str(status.get())) : Ref();
    const char* code = status_text ? PyUnicode_AsUTF8(status_text.get()) : nullptr;
    if (code) line = std::string("HTTP ") + code;
    if (PyErr_Occurred() && !py::drop_unless_stop()) return false;

    Ref headers = py::attr(response, "headers");
    Ref key = headers ? py::constant("Content-Type") : Ref();
    Ref type = key ? py::call_method(headers.get(), "get", key.get()) : Ref();
    Ref separator = type && PyUnicode_Check(type.get()) ? py::constant(";") : Ref();
    if (separator) {
        Ref parts = py::call_method(type.get(), "split", separator.get());
        Ref first = parts ? Ref::steal(PySequence_GetItem(parts.get(), 0)) : Ref();
        Ref plain = first ? py::call_method(first.get(), "strip") : Ref();
        const char* utf8 = plain ? PyUnicode_AsUTF8(plain.get()) : nullptr;
        if (utf8 && *utf8) line += (line.empty() ? "" : ", ") + std::string(utf8);
    }
    return !PyErr_Occurred() || py::drop_unless_stop();
}

// A redirect, as the cause's words name it: "HTTP {status} to {target}", the status and where it
// pointed being values.
struct Redirect {
    Ref status;
    Ref target;
};

// What an expired session really looks like: the portal sends its login page, by `redirect`.
Ref login_page(Failure& out, const Redirect& redirect)
{
    return said(out, "the portal answered with its login page (HTTP {status} to {target}), not JSON: the session "
                     "cookie is not accepted",
                {{"status", redirect.status.get()}, {"target", redirect.target.get()}});
}

// Whether the response's status is a server error, 5xx: the portal or a gateway before it is
// down for a while. False only for an exit request or Ctrl-C, with the exception set.
bool server_error(PyObject* response, bool& is)
{
    is = false;
    Ref status = py::attr(response, "status_code");
    if (status && PyLong_Check(status.get())) {
        long code = PyLong_AsLong(status.get());
        is = code >= 500 && code <= 599;
    }
    return !PyErr_Occurred() || py::drop_unless_stop();
}

Ref answer_failure(PyObject* failure, PyObject* response, Failure& out)
{
    bool& outage = out.outage;
    std::string status;  // the answer's status and content type: a value, not words
    if (!status_line(response, status)) return {};
    if (!server_error(response, outage)) return {};
    Ref text = py::attr(response, "text");
    bool empty = text && PyUnicode_Check(text.get()) && PyUnicode_GetLength(text.get()) == 0;
    std::string what = status.empty() ? (empty ? "an empty answer" : "") : (empty ? "{answer}, empty" : "{answer}");
    if (!text && !py::drop_unless_stop()) return {};

    Redirect redirect;
    bool to_login = false;
    Ref history = py::attr(response, "history");
    if (!history && !py::drop_unless_stop()) return {};
    if (history && PyList_Check(history.get()) && PyList_GET_SIZE(history.get()) > 0) {
        Ref first_status = py::attr(PyList_GET_ITEM(history.get(), 0), "status_code");
        Ref first_text = first_status ? Ref::steal(PyObject_Str(first_status.get())) : Ref();
        const char* code = first_text ? PyUnicode_AsUTF8(first_text.get()) : nullptr;
        if (PyErr_Occurred() && !py::drop_unless_stop()) return {};
        Ref url = py::attr(response, "url");
        const char* target = url && PyUnicode_Check(url.get()) ? PyUnicode_AsUTF8(url.get()) : nullptr;
        if (PyErr_Occurred() && !py::drop_unless_stop()) return {};
        redirect.status = py::text(code ? code : "redirect");
        redirect.target = redirect.status ? py::text(target ? target : "another page") : Ref();
        if (!redirect.target) return {};
        to_login = names_login_page(target ? target : "");
    }

    if (to_login) {
        outage = false;
        return login_page(out, redirect);
    }
    out.not_the_cookie = true;  // an answer, neither JSON nor the login page
    Ref answer = text_from(status);
    if (!answer) return {};
    if (redirect.target)
        return said(out, "the answer is not JSON: HTTP {status} to {target}, then " + (what.empty() ? "no answer" : what),
                    {{"status", redirect.status.get()}, {"target", redirect.target.get()}, {"answer", answer.get()}});
    if (!what.empty()) return said(out, "the answer is not JSON: " + what, {{"answer", answer.get()}});
    Ref error = text_of(failure);
    Ref kind = error ? py::text(Py_TYPE(failure)->tp_name) : Ref();
    if (!kind) return {};
    return said(out, "the answer is not JSON ({kind}: {error})", {{"kind", kind.get()}, {"error", error.get()}});
}

// The exchanges the module ended itself: where a redirect pointed, or which bound was crossed.
Ref refusal_line(Refusal refusal, PyObject* failure, PyObject* response, const Settings& settings, Failure& out)
{
    switch (refusal) {
    case Refusal::LoginRedirect:
    case Refusal::Redirect: {
        Redirect redirect{py::attr(failure, "status"), Ref()};
        redirect.target = redirect.status ? py::attr(failure, "target") : Ref();
        if (!redirect.target) return {};
        if (refusal == Refusal::LoginRedirect) return login_page(out, redirect);
        return said(out, "the answer is not JSON: HTTP {status} to {target}, not followed",
                    {{"status", redirect.status.get()}, {"target", redirect.target.get()}});
    }
    case Refusal::TooLarge: {
        std::string status;
        if (response && !status_line(response, status)) return {};
        Ref mib = Ref::steal(PyLong_FromLong(kLargestAnswer >> 20));
        Ref answer = mib ? text_from(status) : Ref();
        if (!answer) return {};
        return said(out, status.empty() ? "the answer is larger than {mib} MiB: not read further"
                                        : "the answer is larger than {mib} MiB: not read further ({answer})",
                    {{"mib", mib.get()}, {"answer", answer.get()}});
    }
    case Refusal::TooLong: {
        Ref limit = settings.timeout ? seconds(settings.timeout.get()) : Ref();
        Ref args = limit ? py::attr(failure, "args") : Ref();
        if (!args) return {};
        int head_came = PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0
                            ? PyObject_IsTrue(PyTuple_GET_ITEM(args.get(), 0))
                            : 0;
        if (head_came < 0) return {};
        // Before its head, an answer is as late for one wait as for the whole exchange.
        if (!head_came) return said(out, "no answer within {seconds} s", {{"seconds", limit.get()}});
        return said(out, "no whole answer within {seconds} s, the bound on the whole exchange",
                    {{"seconds", limit.get()}});
    }
    case Refusal::None:
        break;
    }
    return {};
}

}  // namespace

bool closed_before_any_answer(PyObject* failure)
{
    // http.client's word for a status line whose read got nothing: the far end closed the
    // connection. A reset, or a close once a part of the answer came, says nothing of what arrived
    // before it, and is the connection's failure.
    Ref link = Ref::borrow(failure);
    for (int depth = 0; link && depth < kDeepest; ++depth) {
        if (type_named(link.get(), "RemoteDisconnected")) return true;
        link = cause_of(link.get());
        if (!link && PyErr_Occurred()) {
            py::drop_unless_stop();
            return false;
        }
    }
    return false;
}

Failure describe_failure(PyObject* failure, PyObject* response, const Settings& settings, PyObject* limit,
                         PyObject* connect)
{
    Failure out;
    Refusal refusal = refusal_of(failure);
    if (refusal != Refusal::None) {
        out.cause = refusal_line(refusal, failure, response, settings, out);
        // Only the whole exchange's bound passes by itself, like any other time-out; an answer too
        // large would be as large again, and a redirect is the portal turning the session away.
        out.outage = refusal == Refusal::TooLong;
        out.not_the_cookie = refusal != Refusal::LoginRedirect;
    }
    else {
        // A connection that broke after the head came (a portal going down mid-answer) is told
        // as the connection's failure, not as what the part of the answer that came looked like.
        bool broken = response && type_named(failure, "ProtocolError");
        out.cause = response && !broken ? answer_failure(failure, response, out)
                                        : request_failure(failure, settings, limit, connect, out);
    }
    assert(!out.cause || !PyErr_Occurred());
    if (out.cause) return out;
    out.outage = out.not_the_cookie = false;
    if (!py::drop_unless_stop()) return out;
    Ref kind = py::text(Py_TYPE(failure)->tp_name);
    if (kind) out.cause = said(out, "{kind}", {{"kind", kind.get()}});
    return out;
}

}  // namespace portal
