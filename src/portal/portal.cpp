// The four portal queries: one request each, its answer decoded as JSON, any failure of that
// exchange turned into the login-expired pair, the envelope read outside it.
#include "portal/portal.hpp"
#include "portal/answer.hpp"
#include "portal/connections.hpp"
#include "portal/failure.hpp"
#include "portal/settings.hpp"
#include "common/namespace.hpp"
#include "common/state.hpp"
#include "records/records.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace portal {
namespace {

constexpr char kPhonePath[] = "/sellstd_webapp/finedo/blocks/sBscUsrInfoQry";
constexpr char kActivityPath[] = "/sellstd_webapp/finedo/hxx/market/fuzzyMkcaseQry";
constexpr char kMeansPath[] = "/sellstd_webapp/finedo/hxx/market/queryMkcaseWay";
constexpr char kDetailsPath[] = "/sellstd_webapp/finedo/personalhomepage/queryPersonal?phoneno=";
constexpr char kThisMonth[] = "当月生效";
constexpr char kNoMeansThisMonth[] = "无当月生效";
constexpr char kNoSuchUser[] = "未查询到该用户信息";
constexpr char kNoSuchUserCode[] = "0002";

// What the exchanges leave for the pipeline: whether the portal answered at all in this run, for
// the process; whether the last failed exchange on a thread was an outage, for that thread alone,
// since a thread asks only about the query it called itself.
struct Knowledge {
    bool answered = false;
    std::string at;  // the address it answered at
};

Knowledge& knowledge()
{
    static Knowledge& kept = *new Knowledge();
    return kept;
}

thread_local bool t_outage = false;
thread_local bool t_not_the_cookie = false;
thread_local std::string t_cause;  // JSON: plain text, no interpreter object outlives its thread

std::string utf8_of(PyObject* text)
{
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    return utf8 ? std::string(utf8, static_cast<std::size_t>(size)) : std::string();
}

// A failure's cause as JSON {"text", "words", "values"}; empty when it cannot be made (a value
// JSON cannot carry is written as its text).
std::string cause_json(const Failure& failure)
{
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref parts = json ? Ref::steal(PyDict_New()) : Ref();
    bool made = parts && py::set_item(parts.get(), "text", failure.cause.get()) &&
                py::set_item(parts.get(), "words", failure.words ? failure.words.get() : Py_None) &&
                py::set_item(parts.get(), "values", failure.values ? failure.values.get() : Py_None);
    Ref dumps = made ? py::attr(json.get(), "dumps") : Ref();
    Ref text_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    Ref dumped = dumps ? py::call(dumps.get(), {parts.get()}, {{"default", text_type.get()}}) : Ref();
    std::string out = dumped ? utf8_of(dumped.get()) : std::string();
    if (PyErr_Occurred()) py::drop_unless_stop();
    return out;
}

Ref pair(bool flag, PyObject* second) { return Ref::steal(PyTuple_Pack(2, flag ? Py_True : Py_False, second)); }

Ref pair(bool flag, const char* message)
{
    Ref text = py::constant(message);
    if (!text) return {};
    return pair(flag, text.get());
}

Ref address(const Settings& settings, const char* path) { return Ref::steal(PyUnicode_FromFormat("%U%s", settings.base.get(), path)); }

// The phone number as a URL query value: UTF-8, every byte but RFC 3986's unreserved ones
// written as %XX.
Ref percent_encoded(PyObject* text)
{
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "phone_no must be str, not %.200s", Py_TYPE(text)->tp_name);
        return {};
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(static_cast<std::size_t>(size) * 3);
    for (Py_ssize_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        }
        else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return Ref::steal(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

// The request and the decoding of its answer. `response` keeps the response, once there is one,
// and `limit` the time limit the request was given, for the description of a failure.
Ref request(PyObject* module, const char* method, PyObject* url, PyObject* cookie, PyObject* body,
            const Settings& settings, Ref& response, Ref& limit, Ref& connect)
{
    Ref json = ns::global(module, "json");
    if (!json) return {};
    Ref loads = py::attr(json.get(), "loads");
    if (!loads) return {};
    Ref requests = ns::global(module, "requests");
    if (!requests) return {};
    const bool own_library = requests.get() == process::state().requests.get();
    limit = Ref::borrow(settings.timeout.get());
    if (!limit && own_library) limit = Ref::borrow(settings.outage_timeout.get());
    // The batch's kept connections carry the library's own calls; anything bound in its place gets
    // its plain call, and sees every one.
    PyObject* session = own_library ? kept_session() : nullptr;
    Ref send = py::attr(session ? session : requests.get(), method);
    if (!send) return {};
    Ref text;
    if (own_library) {
        Ref wait = Ref::borrow(limit.get());
        if (settings.unanswered_tries > 0 && !knowledge().answered) {
            // Until the portal has answered, a connect that takes long is told as soon as it can be.
            double bound = kFirstConnectBound;
            if (limit) {
                double each = PyFloat_AsDouble(limit.get());
                if (each == -1.0 && PyErr_Occurred()) return {};
                bound = std::min(bound, each);
            }
            connect = Ref::steal(PyFloat_FromDouble(bound));
            wait = connect ? py::tuple({connect.get(), limit ? limit.get() : Py_None}) : Ref();
            if (!wait) return {};
        }
        text = bounded_text(send.get(), url, cookie, body, settings, wait.get(), response);
    }
    else {
        // Any other object is a stand-in for the library: it gets the plain call, and its answer's
        // `text` is all that is read of it.
        response = py::call(send.get(), {url}, {{"cookies", cookie}, {"json", body}, {"timeout", limit.get()}});
        if (!response) return {};
        text = py::attr(response.get(), "text");
    }
    if (!text) return {};
    return py::call(loads.get(), text.get());
}

// How the exchange under the catch-all ended.
struct [[nodiscard]] Exchanged {
    enum Kind {
        Answered,  // `answer` holds the decoded JSON
        Failed,    // its cause is logged, and the query answers with the login-expired pair
        Error,     // an exception is set: Ctrl-C or an exit request, which no query may swallow,
                   // or the agent could not stop a batch
    } kind;
    Ref answer;
};

Exchanged exchange(PyObject* module, const char* query, PyObject* phone, const char* method, PyObject* url,
                   PyObject* cookie, PyObject* body, const Settings& settings)
{
    Ref response;
    Ref limit;
    Ref connect;
    Ref answer = request(module, method, url, cookie, body, settings, response, limit, connect);
    if (answer) {
        Knowledge& known = knowledge();
        known.answered = true;
        Py_ssize_t size = 0;
        const char* at = PyUnicode_AsUTF8AndSize(settings.base.get(), &size);
        if (!at) return {Exchanged::Error};
        std::string_view address(at, static_cast<std::size_t>(size));
        if (known.at != address) known.at = address;
        return {Exchanged::Answered, std::move(answer)};
    }
    if (py::stop_requested()) return {Exchanged::Error};
    Ref error = py::take_error();  // the catch-all: every other failure is an expired login
    if (interrupted()) {
        let_go(error.get());
        return {Exchanged::Failed};  // the batch stopped: its number goes unreported
    }
    Failure failure = describe_failure(error.get(), response.get(), settings, limit.get(), connect.get());
    let_go(error.get());
    if (!failure.cause ||
        !records::exchange_failed(query, phone, failure.cause.get(), failure.words.get(), failure.values.get()))
        return {Exchanged::Error};
    t_outage = failure.outage;
    t_not_the_cookie = failure.not_the_cookie;
    t_cause = cause_json(failure);
    if (PyErr_Occurred()) return {Exchanged::Error};
    return {Exchanged::Failed};
}

// The pending error came from reading `field` of the answer `query` got for `phone`.
Ref unusable(PyObject* phone, const char* query, const char* field)
{
    records::unusable_record(phone, query, field);
    return {};
}

// A POST query's answer: the login-expired pair when the exchange failed, (False, "resultdesc")
// when the portal declares a failure ("fail"), and otherwise what `from_object` makes of the
// answer's "object".
Ref post(PyObject* module, const char* query, PyObject* phone, const Settings& settings, const char* path,
         PyObject* body, PyObject* cookie, Ref (*from_object)(PyObject* phone, PyObject* object))
{
    Ref url = address(settings, path);
    if (!url) return {};
    Exchanged exchanged = exchange(module, query, phone, "post", url.get(), cookie, body, settings);
    if (exchanged.kind == Exchanged::Error) return {};
    if (exchanged.kind == Exchanged::Failed) return pair(false, kLoginExpired);
    PyObject* answer = exchanged.answer.get();
    Ref fail = py::item(answer, "fail");
    int failed = fail ? PyObject_IsTrue(fail.get()) : -1;
    if (failed < 0) return unusable(phone, query, "fail");
    if (failed) {
        Ref message = py::item(answer, "resultdesc");
        return message ? pair(false, message.get()) : unusable(phone, query, "resultdesc");
    }
    Ref object = py::item(answer, "object");
    return object ? from_object(phone, object.get()) : unusable(phone, query, "object");
}

// The payload of a query that returns the answer's "object" as it stands.
Ref as_it_stands(PyObject*, PyObject* object) { return pair(true, object); }

bool put(PyObject* body, const char* key, PyObject* value) { return py::set_item(body, key, value); }

bool put(PyObject* body, const char* key, const char* value)
{
    Ref text = py::constant(value);
    return text && put(body, key, text.get());
}

// The first means whose name contains "当月生效", by position, never past the length read
// once at the start; entries behind the match are not read.
Ref means_this_month(PyObject* phone, PyObject* means)
{
    Py_ssize_t count = PyObject_Length(means);
    if (count < 0) return unusable(phone, "query_means", "object");
    Ref wanted = py::constant(kThisMonth);
    if (!wanted) return {};
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) return {};
        Ref entry = Ref::steal(PyObject_GetItem(means, index.get()));
        if (!entry) return unusable(phone, "query_means", "object");
        Ref name = py::item(entry.get(), "means_name");
        int found = name ? PySequence_Contains(name.get(), wanted.get()) : -1;
        if (found < 0) return unusable(phone, "query_means", "means_name");
        if (found) return pair(true, name.get());
    }
    return pair(false, kNoMeansThisMonth);
}

// answer["jsondata"]["retVal"][key], read afresh on every call.
Ref ret_val_member(PyObject* phone, PyObject* answer, const char* key)
{
    Ref jsondata = py::item(answer, "jsondata");
    if (!jsondata) return unusable(phone, "query_details", "jsondata");
    Ref ret_val = py::item(jsondata.get(), "retVal");
    if (!ret_val) return unusable(phone, "query_details", "retVal");
    Ref member = py::item(ret_val.get(), key);
    return member ? std::move(member) : unusable(phone, "query_details", key);
}

}  // namespace

bool check_settings()
{
    Settings settings;
    return read_settings(settings);
}

bool outage_policy(OutagePolicy& out)
{
    Settings settings;
    if (!read_settings(settings)) return false;
    out = {settings.outage, settings.first_pause, settings.longest_pause, settings.unanswered_tries};
    return true;
}

void forget_failure()
{
    t_outage = t_not_the_cookie = false;
    t_cause.clear();
}
bool failed_for_an_outage() { return t_outage; }
bool failed_not_for_the_cookie() { return t_not_the_cookie; }
const std::string& failure_cause() { return t_cause; }
bool has_answered() { return knowledge().answered; }
void new_run() { knowledge() = {}; }
std::string answered_at() { return knowledge().answered ? knowledge().at : std::string(); }

bool address(std::string& out)
{
    Settings settings;
    if (!read_settings(settings)) return false;
    out = utf8_of(settings.base.get());
    return !PyErr_Occurred();
}

void note_answered()
{
    std::string at;
    if (!address(at)) {
        PyErr_Clear();  // a setting gone bad since it was checked is refused at the first request
        return;
    }
    knowledge() = {true, std::move(at)};
}

void unanswered(int tries, const std::string& last)
{
    Settings settings;
    if (!read_settings(settings)) return;
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref kept = json ? Ref::steal(PyUnicode_FromStringAndSize(last.data(), static_cast<Py_ssize_t>(last.size())))
                    : Ref();
    Ref cause = kept && !last.empty() ? py::call_method(json.get(), "loads", kept.get()) : Ref();
    if (!cause && PyErr_Occurred() && !py::drop_unless_stop()) return;
    PyObject* parts = cause && PyDict_Check(cause.get()) ? cause.get() : nullptr;
    auto part = [parts](const char* key) { return parts ? Ref::borrow(py::field(parts, key)) : Ref(); };
    Ref text = part("text");
    Ref words = part("words");
    Ref values = part("values");
    if (PyErr_Occurred()) return;
    if (!text || !PyUnicode_Check(text.get())) text = py::text("no answer");
    if (!text) return;
    PyErr_Format(PyExc_ConnectionError,
                 "the portal at VORLEK_PORTAL=%U has not answered in %d tries (%U): a new session cookie cannot mend "
                 "that",
                 settings.portal_value.get(), tries, text.get());
    records::portal_unanswered(settings.portal_value.get(), tries, text.get(), words.get(), values.get());
}

Ref host_and_port()
{
    Settings settings;
    if (!read_settings(settings)) return {};
    return std::move(settings.host);
}

Ref query_phone(PyObject* module, PyObject* phone_no, PyObject*, PyObject* cookie)
{
    Settings settings;
    if (!read_settings(settings)) return {};
    Ref body = Ref::steal(PyDict_New());
    if (!body || !put(body.get(), "serviceno", phone_no)) return {};
    return post(module, "query_phone", phone_no, settings, kPhonePath, body.get(), cookie, as_it_stands);
}

Ref query_activity(PyObject* module, PyObject* phone_no, PyObject* mkname, PyObject*, PyObject* cookie)
{
    Settings settings;
    if (!read_settings(settings)) return {};
    Ref body = Ref::steal(PyDict_New());
    if (!body || !put(body.get(), "qunflag", "0") || !put(body.get(), "phone_no", phone_no) ||
        !put(body.get(), "flag", "4") || !put(body.get(), "markobj_type", "00") ||
        !put(body.get(), "mkname", mkname) || !put(body.get(), "mktype", "营销执行"))
        return {};
    return post(module, "query_activity", phone_no, settings, kActivityPath, body.get(), cookie, as_it_stands);
}

Ref query_means(PyObject* module, PyObject* phone_no, PyObject* activity, PyObject*, PyObject* cookie)
{
    Settings settings;
    if (!read_settings(settings)) return {};
    Ref body = Ref::steal(PyDict_New());
    if (!body || !put(body.get(), "phone", phone_no)) return {};
    // Each member of the case is read right before its entry is set: a missing one is named
    // by its KeyError, and nothing is sent.
    static constexpr std::pair<const char*, const char*> kFromCase[] = {
        {"mkcaseid", "choose_act_id"},
        {"cust_group_id", "choose_cust_group_id"},
        {"channel_type", "choose_channel_type"},
        {"id_no", "choose_id_no"},
    };
    for (const auto& [member, key] : kFromCase) {
        Ref value = py::item(activity, member);
        if (!value) return unusable(phone_no, "query_means", member);
        if (!put(body.get(), key, value.get())) return {};
    }
    return post(module, "query_means", phone_no, settings, kMeansPath, body.get(), cookie, means_this_month);
}

Ref query_details(PyObject* module, PyObject* phone_no, PyObject*, PyObject* cookie)
{
    Settings settings;
    if (!read_settings(settings)) return {};
    Ref encoded = percent_encoded(phone_no);
    if (!encoded) return {};
    Ref url = Ref::steal(PyUnicode_FromFormat("%U%s%U", settings.base.get(), kDetailsPath, encoded.get()));
    if (!url) return {};

    Exchanged exchanged = exchange(module, "query_details", phone_no, "get", url.get(), cookie, nullptr, settings);
    if (exchanged.kind == Exchanged::Error) return {};
    if (exchanged.kind == Exchanged::Failed) return pair(false, kLoginExpired);
    PyObject* answer = exchanged.answer.get();
    Ref code = ret_val_member(phone_no, answer, "resultcode");
    if (!code) return {};
    Ref no_such_user = py::constant(kNoSuchUserCode);
    if (!no_such_user) return {};
    int unknown = PyObject_RichCompareBool(code.get(), no_such_user.get(), Py_EQ);
    if (unknown < 0) return unusable(phone_no, "query_details", "resultcode");
    if (unknown) return pair(false, kNoSuchUser);
    Ref list = ret_val_member(phone_no, answer, "resultlist");
    if (!list) return {};
    Ref first_index = Ref::steal(PyLong_FromLong(0));
    if (!first_index) return {};
    Ref details = Ref::steal(PyObject_GetItem(list.get(), first_index.get()));
    if (!details) return unusable(phone_no, "query_details", "resultlist");
    return pair(true, details.get());
}

}  // namespace portal
