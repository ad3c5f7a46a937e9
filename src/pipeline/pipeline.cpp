// `get_res`: one phone number through the four queries and, when all of them succeed, one
// result row appended to the sheet and the workbook saved at once.
#include "pipeline/pipeline.hpp"
#include "common/namespace.hpp"
#include "console/console.hpp"
#include "portal/portal.hpp"
#include "records/records.hpp"
#include "workbook/workbook.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

namespace pipeline {
namespace {

constexpr char kCaseFilter[] = "膨胀";
constexpr char kCaseEdition[] = "无忧版";
constexpr char kUserAgent[] =
    "Mozilla/5.0 (Linux; Android 10; CDY-TN00 Build/HUAWEICDY-TN00; wv) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Version/4.0 Chrome/88.0.4324.93 Mobile Safari/537.36";

const char* const kDetailsColumns[] = {"user_status_name", "three_avg_total_fee", "city_code", "area_code", "grid_code"};

// Where each value of the row comes from: the query whose record holds it, and its field. The
// phone number is the input's, and the fee always a float.
struct Source {
    const char* query;
    const char* field;
};
constexpr Source kColumnSources[] = {
    {nullptr, nullptr},
    {"query_activity", "mkname"},
    {"query_means", "means_name"},
    {"query_phone", "CUST_NAME"},
    {"query_phone", "PROD_PRC_NAME"},
    {"query_phone", "OPEN_TIME"},
    {nullptr, nullptr},
    {"query_details", "user_status_name"},
    {"query_details", "three_avg_total_fee"},
    {"query_details", "city_code"},
    {"query_details", "area_code"},
    {"query_details", "grid_code"},
};

// Every query takes the header mapping, and a query a caller binds in the namespace gets it; the
// module's own queries send none of it. The request library sets Host and Connection itself,
// from the address it really connects to (a redirect's included), and a request library bound in
// the namespace in its place need take no `headers` argument at all.
Ref header_mapping()
{
    Ref headers = Ref::steal(PyDict_New());
    if (!headers) return {};
    Ref host = portal::host_and_port();
    Ref keep_alive = py::constant("keep-alive");
    Ref agent = py::constant(kUserAgent);
    if (!host || !keep_alive || !agent) return {};
    if (!py::set_item(headers.get(), "Host", host.get()) ||
        !py::set_item(headers.get(), "Connection", keep_alive.get()) ||
        !py::set_item(headers.get(), "User-Agent", agent.get()))
        return {};
    return headers;
}

bool need_more(Py_ssize_t got)
{
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    return false;
}

bool too_many()
{
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return false;
}

// `sign, payload = value`, with the length read directly from an exact tuple or list and any
// other value iterated.
bool unpack(PyObject* value, Ref& sign, Ref& payload)
{
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
        if (size > 2) return too_many();
        if (size < 2) return need_more(size);
        sign = Ref::borrow(PySequence_Fast_GET_ITEM(value, 0));
        payload = Ref::borrow(PySequence_Fast_GET_ITEM(value, 1));
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) return false;
    Ref* slots[] = {&sign, &payload};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        *slots[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*slots[i]) return PyErr_Occurred() ? false : need_more(i);
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) return too_many();
    return !PyErr_Occurred();
}

// A result pair's flag, by the interpreter's truth test.
enum class [[nodiscard]] Flag { Failed, False, True };

// Calls the query bound under `name` at this moment and unpacks its result pair.
template <class... A>
Flag ask(PyObject* module, const char* name, Ref& payload, A... args)
{
    Ref query = ns::global(module, name);
    if (!query) return Flag::Failed;
    portal::forget_failure();
    Ref result = py::call(query.get(), args...);
    if (!result) return Flag::Failed;
    Ref sign;
    if (!unpack(result.get(), sign, payload)) return Flag::Failed;
    int truth = PyObject_IsTrue(sign.get());
    return truth < 0 ? Flag::Failed : truth ? Flag::True : Flag::False;
}

// value[:-6], refused like a type without item access is when there is nothing to slice.
Ref without_last_six(PyObject* value)
{
    PyMappingMethods* mapping = Py_TYPE(value)->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(value)->tp_name);
        return {};
    }
    Ref end = Ref::steal(PyLong_FromLong(-6));
    if (!end) return {};
    Ref slice = Ref::steal(PySlice_New(nullptr, end.get(), nullptr));
    if (!slice) return {};
    return Ref::steal(PyObject_GetItem(value, slice.get()));
}

Ref fee_in_units(PyObject* fee)
{
    Ref number = Ref::steal(PyNumber_Float(fee));
    if (!number) return {};
    return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(number.get()) / 100.0));
}

// The first case, in list order, whose name holds both words; the scan reads nothing behind it.
// Sets `chosen` to the case, or leaves it as the empty text when there is none. On an error,
// `field` names what was being read: the list itself ("object") or a case's "mkname".
bool choose_case(PyObject* cases, Ref& chosen, const char*& field)
{
    field = "object";
    Py_ssize_t count = PyObject_Length(cases);
    if (count < 0) return false;
    Ref filter = py::constant(kCaseFilter);
    Ref edition = py::constant(kCaseEdition);
    if (!filter || !edition) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        field = "object";
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) return false;
        Ref entry = Ref::steal(PyObject_GetItem(cases, index.get()));
        if (!entry) return false;
        field = "mkname";
        Ref name = py::item(entry.get(), "mkname");
        if (!name) return false;
        int has_filter = PySequence_Contains(name.get(), filter.get());
        if (has_filter < 0) return false;
        if (!has_filter) continue;
        // The name is read again from the list, not reused.
        field = "object";
        entry = Ref::steal(PyObject_GetItem(cases, index.get()));
        if (!entry) return false;
        field = "mkname";
        name = py::item(entry.get(), "mkname");
        if (!name) return false;
        int has_edition = PySequence_Contains(name.get(), edition.get());
        if (has_edition < 0) return false;
        if (has_edition) {
            chosen = std::move(entry);
            return true;
        }
    }
    return true;
}

Lookup failed() { return {Lookup::Error}; }
Lookup done(records::Outcome outcome) { return {Lookup::NoRow, outcome}; }

// The pending error came from reading `field` of the record `query` gave for `phone`.
Lookup unusable(PyObject* phone, const char* query, const char* field)
{
    records::unusable_record(phone, query, field);
    return failed();
}

// A value of the row that the sheet cannot hold is the record's fault, told before any cell of
// the row is made: the error the workbook library would raise, noted with where the value came from.
bool storable_row(PyObject* phone, PyObject* ws, PyObject* row)
{
    workbook::Storable storable = workbook::first_unstorable(ws, row);
    if (storable.kind != workbook::Storable::Refused) return storable.kind == workbook::Storable::All;
    const Py_ssize_t bad = storable.position;
    PyErr_Format(PyExc_ValueError, "Cannot convert %R to Excel", PyList_GET_ITEM(row, bad));
    const Source& source = kColumnSources[bad];
    if (source.query) records::unusable_record(phone, source.query, source.field);
    return false;
}

// A query's false answer: the login-expired message stops the number for the dialogue; any
// other message ends it without a row.
Lookup refused(const char* query, PyObject* message, records::Outcome outcome)
{
    Ref expired = py::constant(portal::kLoginExpired);
    if (!expired) return failed();
    int is_expired = PyObject_RichCompareBool(message, expired.get(), Py_EQ);
    if (is_expired < 0) return failed();
    if (!is_expired) return done(outcome);
    return {.kind = Lookup::Refused, .query = query, .message = Ref::borrow(message),
            .outage = portal::failed_for_an_outage(), .not_the_cookie = portal::failed_not_for_the_cookie(),
            .cause = portal::failure_cause()};
}

thread_local workbook::SaveObserver* t_observer = nullptr;
thread_local ledger::Outcome* t_outcome = nullptr;

// How the number ended, for the batch's record.
void tell(ledger::Outcome outcome)
{
    if (t_outcome) *t_outcome = std::move(outcome);
}

// The chain of queries for one number, once.
Lookup chain(PyObject* module, PyObject* phone, PyObject* cookies)
{
    using records::Outcome;
    Ref headers = header_mapping();
    if (!headers) return failed();
    Ref phone_res;
    Flag sign = ask(module, "query_phone", phone_res, phone, headers.get(), cookies);
    if (sign == Flag::Failed) return failed();
    if (sign == Flag::False) return refused("query_phone", phone_res.get(), Outcome::NoSubscriber);

    Ref filter = py::constant(kCaseFilter);
    if (!filter) return failed();
    Ref activity_res;
    sign = ask(module, "query_activity", activity_res, phone, filter.get(), headers.get(), cookies);
    if (sign == Flag::Failed) return failed();
    if (sign == Flag::False) return refused("query_activity", activity_res.get(), Outcome::NoCase);

    Ref target_activity = py::constant("");
    if (!target_activity) return failed();
    const char* field = nullptr;
    if (!choose_case(activity_res.get(), target_activity, field)) return unusable(phone, "query_activity", field);
    Ref nothing = py::constant("");
    if (!nothing) return failed();
    int no_case = PyObject_RichCompareBool(target_activity.get(), nothing.get(), Py_EQ);
    if (no_case < 0) return failed();
    if (no_case) return done(Outcome::NoCase);

    Ref means_res;
    sign = ask(module, "query_means", means_res, phone, target_activity.get(), headers.get(), cookies);
    if (sign == Flag::Failed) return failed();

    // The row's first seven values are taken before the means' flag is looked at, so a record
    // that lacks one of them raises even for a number that would give no row.
    Ref mkname = py::item(target_activity.get(), "mkname");
    if (!mkname) return unusable(phone, "query_activity", "mkname");
    Ref name = py::item(phone_res.get(), "CUST_NAME");
    if (!name) return unusable(phone, "query_phone", "CUST_NAME");
    Ref plan = py::item(phone_res.get(), "PROD_PRC_NAME");
    if (!plan) return unusable(phone, "query_phone", "PROD_PRC_NAME");
    Ref open_time = py::item(phone_res.get(), "OPEN_TIME");
    Ref joined = open_time ? without_last_six(open_time.get()) : Ref();
    if (!joined) return unusable(phone, "query_phone", "OPEN_TIME");
    Ref raw_fee = py::item(phone_res.get(), "CUR_FEE");
    Ref fee = raw_fee ? fee_in_units(raw_fee.get()) : Ref();
    if (!fee) return unusable(phone, "query_phone", "CUR_FEE");
    Ref phone_details =
        py::list({phone, mkname.get(), means_res.get(), name.get(), plan.get(), joined.get(), fee.get()});
    if (!phone_details) return failed();
    if (sign == Flag::False) return refused("query_means", means_res.get(), Outcome::NoMeans);

    Ref details_res;
    sign = ask(module, "query_details", details_res, phone, headers.get(), cookies);
    if (sign == Flag::Failed) return failed();
    if (sign == Flag::False) return refused("query_details", details_res.get(), Outcome::NoDetails);
    for (const char* column : kDetailsColumns) {
        Ref value = py::item(details_res.get(), column);
        if (!value) return unusable(phone, "query_details", column);
        if (PyList_Append(phone_details.get(), value.get()) < 0) return failed();
    }
    return {.kind = Lookup::Row, .row = std::move(phone_details)};
}

// The row appended to the sheet and the workbook saved, one file's rows one thread at a time.
py::Finished save_row(PyObject* phone, PyObject* wk, PyObject* ws, PyObject* res_path, PyObject* row,
                      workbook::SaveObserver* observer)
{
    if (!storable_row(phone, ws, row)) return py::Finished::failed();
    // Another thread's row for the same file waits until this one is in the file.
    workbook::Turn turn;
    if (!turn.take(res_path) || !workbook::append(ws, row)) return py::Finished::failed();
    return workbook::save(wk, res_path, observer);
}

// An outage being waited out on this thread, kept across numbers: when it began, the pauses made,
// and what it has cost against its bound (the pauses asked for, and the exchanges' own time on a
// steady clock: the pauses go through the namespace's `time`, which a caller may replace).
struct Outage {
    bool on = false;
    int pauses = 0;
    double spent = 0;
    std::time_t since = 0;
};

thread_local Outage t_outage;

// Jitter keeps batches that met one outage together from trying again all at the same moment.
double jitter()
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.8, 1.2)(random);
}

// `seconds` through the namespace's `time.sleep`.
bool pause_for(PyObject* module, double seconds)
{
    Ref time = ns::global(module, "time");
    Ref span = time ? Ref::steal(PyFloat_FromDouble(seconds)) : Ref();
    return span && py::call_method(time.get(), "sleep", span.get());
}

// After a look-up that met an outage and took `seconds`: a pause through the namespace's
// `time.sleep`, the line on standard error saying so.
enum class [[nodiscard]] Waited { Failed, Over, Again };

Waited wait_out(PyObject* module, double seconds)
{
    portal::OutagePolicy policy;
    if (!portal::outage_policy(policy)) return Waited::Failed;
    Outage& outage = t_outage;
    if (!outage.on) outage = {.on = true, .since = std::time(nullptr)};
    outage.spent += seconds;
    if (policy.bound <= 0 || outage.spent >= policy.bound) return Waited::Over;
    double pause = policy.first_pause * std::ldexp(1.0, std::min(outage.pauses, 40));
    pause = std::min({pause * jitter(), policy.longest_pause, policy.bound - outage.spent});
    outage.spent += pause;
    ++outage.pauses;
    auto next_try = std::time(nullptr) + static_cast<std::time_t>(std::ceil(pause));
    if (!console::show_waiting(outage.since, next_try)) return Waited::Failed;
    return pause_for(module, pause) ? Waited::Again : Waited::Failed;
}

// The error that ends the number, with the waiting line taken off the terminal.
Next fail()
{
    ErrorAside failure;
    console::end_waiting();
    return Next::Failed;
}

}  // namespace

Lookup look_up(PyObject* module, PyObject* phone, PyObject* cookies)
{
    auto began = std::chrono::steady_clock::now();
    records::forget_unusable();
    Lookup lookup = chain(module, phone, cookies);
    if (lookup.kind == Lookup::Error) lookup.error = py::take_error();
    lookup.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return lookup;
}

Next Number::commit(const Committing& at, Lookup lookup, Quiet* quiet)
{
    if (lookup.kind == Lookup::Refused && !portal::has_answered()) {
        // Before the portal has answered, a portal out of reach may be a mistyped address, which
        // no waiting mends: the dialogue, unless the caller asked for a few tries and then the
        // verdict, for a failure no cookie mends either.
        portal::OutagePolicy policy;
        if (!portal::outage_policy(policy)) return fail();
        if (policy.unanswered_tries > 0 && lookup.not_the_cookie) {
            if (++unanswered_ >= policy.unanswered_tries) {
                portal::unanswered(unanswered_, lookup.cause);
                return fail();
            }
            if (quiet && !quiet->before(Quiet::Pause)) return fail();
            double pause = std::min(policy.first_pause * std::ldexp(1.0, std::min(unanswered_ - 1, 40)),
                                    policy.longest_pause);
            return pause_for(at.module, pause) ? Next::Again : fail();
        }
    }
    // Only an outage met once the portal has answered is waited out: before that, a portal out
    // of reach may be a mistyped address, which no waiting mends.
    if (lookup.kind == Lookup::Refused && lookup.outage && portal::has_answered()) {
        if (quiet && !quiet->before(Quiet::Pause)) return fail();
        switch (wait_out(at.module, lookup.seconds)) {
        case Waited::Failed: return fail();
        case Waited::Again: return Next::Again;
        case Waited::Over: break;  // past its bound: the dialogue
        }
    }
    if (lookup.kind == Lookup::Error) {
        py::set_error(std::move(lookup.error));
        // The error of a record the pipeline cannot use: a batch that goes on without the number
        // records it as given up.
        const records::Unusable& unusable = records::last_unusable();
        if (unusable.query && !py::stop_requested())
            tell({.kind = ledger::Outcome::Unusable, .query = unusable.query, .field = unusable.field});
        return fail();
    }
    if (!console::end_waiting()) return Next::Failed;
    if (lookup.kind != Lookup::Refused) {
        py::Finished saved = py::Finished::done();
        if (lookup.kind == Lookup::Row) {
            saved = save_row(at.phone, at.wk, at.ws, at.res_path, lookup.row.get(), at.observer);
            if (saved.has_failed()) return Next::Failed;
        }
        // The portal answered every exchange: the next outage is waited out afresh.
        t_outage = {};
        // A saved row is counted before the bar shows it, and before a stop that came once it was
        // in the file goes on: what the run reports is what the file holds.
        const records::Outcome outcome = lookup.kind == Lookup::Row ? records::Outcome::Row : lookup.outcome;
        if (!records::number_done(at.phone, outcome) || !saved.go_on()) return Next::Failed;
        if (outcome == records::Outcome::Row && !console::note_row_saved()) return Next::Failed;
        using Kind = ledger::Outcome::Kind;
        constexpr Kind kKinds[] = {Kind::Row, Kind::NoSubscriber, Kind::NoCase, Kind::NoMeans, Kind::NoDetails};
        tell({.kind = kKinds[static_cast<int>(outcome)]});
        return Next::Done;
    }
    if (quiet && !quiet->before(Quiet::Dialogue)) return Next::Failed;
    if (!console::login_dialogue(at.module, lookup.message.get(), at.cookies)) {
        if (PyErr_ExceptionMatches(PyExc_EOFError)) records::input_ended("login cookie");
        return Next::Failed;
    }
    // A person has answered: an outage met from here on is waited out again before the next
    // call for one.
    t_outage = {};
    // A number that meets an expired login at any of its queries is run once more, from its first
    // query, with the new cookie, so the dialogue loses no number; a second refusal gives it up,
    // so no number can hold the batch. An outage waited out is no such refusal.
    if (++dialogues_ < 2) return Next::Again;
    if (!records::number_done(at.phone, records::Outcome::GivenUp, lookup.query)) return Next::Failed;
    tell({.kind = ledger::Outcome::GivenUp, .query = lookup.query, .cause = std::move(lookup.cause)});
    return Next::Done;
}

Observing::Observing(workbook::SaveObserver* observer, ledger::Outcome* outcome)
    : previous_(t_observer), previous_outcome_(t_outcome)
{
    t_observer = observer;
    t_outcome = outcome;
}

Observing::~Observing()
{
    t_observer = previous_;
    t_outcome = previous_outcome_;
}

Ref get_res(PyObject* module, PyObject* phone, PyObject* cookies, PyObject* wk, PyObject* ws, PyObject* res_path)
{
    const Committing at{module, phone, cookies, wk, ws, res_path, t_observer};
    Number number;
    for (;;) {
        switch (number.commit(at, look_up(module, phone, cookies))) {
        case Next::Failed: return {};
        case Next::Done: return Ref::borrow(Py_None);
        case Next::Again: break;
        }
    }
}

}  // namespace pipeline
