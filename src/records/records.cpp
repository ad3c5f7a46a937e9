// The records the module gives the application through the standard logging system, on the
// logger "vorlek". A room of their own, not the console's: the portal, the pipeline and the batch
// make them, and the application decides where they go (the command shows the warnings and sums
// the rest up; a library user sees nothing until logging is configured). A failure of logging
// itself never changes how a query or a number ends; only Ctrl-C and exit requests pass.
#include "records/records.hpp"
#include "common/state.hpp"

namespace records {
namespace {

struct Level {
    long number;
    const char* method;
};
constexpr Level kDebug{10, "debug"};
constexpr Level kWarning{30, "warning"};

constexpr const char* kOutcomes[] = {"row",        "no subscriber", "no case",        "no means",
                                     "no details", "given up",      "record unusable"};

// Per thread: the record a number's own thread found unusable is that number's. Borrowed, never
// owned: a thread's own objects are gone before the interpreter is, and the error is compared while
// it is still the one pending.
thread_local Unusable t_unusable;
thread_local PyObject* t_held = nullptr;  // the list of a Holding on this thread

// The serial number of the last record the run's report counts (emit_counted): within the
// process, no two records share one.
unsigned long long g_serial = 0;

// Whether the logger passes records of `level` on.
enum class [[nodiscard]] Passed { Failed, No, Yes };
Passed enabled(PyObject* logger, long level)
{
    Ref number = Ref::steal(PyLong_FromLong(level));
    if (!number) return Passed::Failed;
    Ref answer = py::call_method(logger, "isEnabledFor", number.get());
    int on = answer ? PyObject_IsTrue(answer.get()) : -1;
    return on < 0 ? Passed::Failed : on ? Passed::Yes : Passed::No;
}

// logger.<level>(message, *values, extra={"vorlek_event": event, <each value's attribute>: value});
// `message` takes the values in their order. A value that is null is left out of both. `more`
// go into the record's attributes alone.
bool emit(Level level, const char* event, const char* message, std::initializer_list<py::Keyword> values,
          Ref* serial = nullptr, std::initializer_list<py::Keyword> more = {})
{
    PyObject* logger = process::state().logger.get();
    if (!logger) return true;  // no load has got as far as making it: nobody listens
    Passed on = enabled(logger, level.number);
    if (on != Passed::Yes) return on == Passed::No || py::drop_unless_stop();
    Py_ssize_t given = 0;
    for (const py::Keyword& value : values) given += value.value != nullptr;
    Ref log = py::attr(logger, level.method);
    Ref id = py::constant(event);
    Ref format = py::constant(message);
    Ref args = Ref::steal(PyTuple_New(1 + given));
    Ref extra = Ref::steal(PyDict_New());
    Ref keywords = Ref::steal(PyDict_New());
    if (!log || !id || !format || !args || !extra || !keywords ||
        !py::set_item(extra.get(), "vorlek_event", id.get()) || !py::set_item(keywords.get(), "extra", extra.get()))
        return py::drop_unless_stop();
    PyTuple_SET_ITEM(args.get(), 0, format.release());
    Py_ssize_t at = 1;
    for (const py::Keyword& value : values) {
        if (!value.value) continue;
        if (!py::set_item(extra.get(), value.name, value.value)) return py::drop_unless_stop();
        PyTuple_SET_ITEM(args.get(), at++, Ref::borrow(value.value).release());
    }
    for (const py::Keyword& value : more)
        if (value.value && !py::set_item(extra.get(), value.name, value.value)) return py::drop_unless_stop();
    if (serial) {
        // Made once a record is to be made, and kept for the same record made again.
        if (!*serial) *serial = Ref::steal(PyLong_FromUnsignedLongLong(++g_serial));
        if (!*serial || !py::set_item(extra.get(), "vorlek_serial", serial->get())) return py::drop_unless_stop();
    }
    if (t_held) {
        Ref call = py::tuple({log.get(), args.get(), keywords.get()});
        return (call && PyList_Append(t_held, call.get()) == 0) || py::drop_unless_stop();
    }
    return Ref::steal(PyObject_Call(log.get(), args.get(), keywords.get())) || py::drop_unless_stop();
}

// A record the run's report counts on (the result workbook, how a number ended) is made even
// when Ctrl-C or a stop signal lands as it is made: the signal's handler runs at the first Python
// code of the logging call and raises there, before or after a handler took the record. The
// record is then made again, with the same serial number (attribute vorlek_serial), so that a
// handler that did take it can tell the second for what it is; then the stop goes on.
bool emit_counted(const char* event, const char* message, std::initializer_list<py::Keyword> values,
                  std::initializer_list<py::Keyword> more = {})
{
    Ref serial;
    if (emit(kDebug, event, message, values, &serial, more)) return true;
    ErrorAside stop;  // a second stop as the record is made again is dropped: the first goes on
    emit(kDebug, event, message, values, &serial, more);
    return false;
}

}  // namespace

Ref new_logger()
{
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return {};
    Ref name = py::constant("vorlek");
    if (!name) return {};
    Ref logger = py::call_method(logging.get(), "getLogger", name.get());
    if (!logger) return {};
    Ref null_handler_type = py::attr(logging.get(), "NullHandler");
    if (!null_handler_type) return {};
    Ref null_handler = py::call(null_handler_type.get());
    if (!null_handler || !py::call_method(logger.get(), "addHandler", null_handler.get())) return {};
    return logger;
}

bool exchange_failed(const char* query, PyObject* phone, PyObject* cause, PyObject* words, PyObject* values)
{
    Ref name = py::constant(query);
    if (!name) return py::drop_unless_stop();
    return emit(kWarning, "exchange failed", "%s %s: %s",
                {{"vorlek_query", name.get()}, {"vorlek_phone", phone}, {"vorlek_cause", cause}}, nullptr,
                {{"vorlek_cause_words", words}, {"vorlek_cause_values", values}});
}

void unusable_record(PyObject* phone, const char* query, const char* field)
{
    if (!PyErr_ExceptionMatches(PyExc_LookupError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError))
        return;
    Ref error = py::take_error();
    Ref note = Ref::steal(PyUnicode_FromFormat("vorlek: number %S, %s, field %s: the portal's record cannot be used",
                                               phone, query, field));
    Ref noted = note ? py::call_method(error.get(), "add_note", note.get()) : Ref();
    // A note that cannot be added leaves the error as it was; a stop meanwhile takes its place.
    if (!noted && !py::drop_unless_stop()) return;
    Ref name = py::constant(query);
    Ref member = name ? py::text(field) : Ref();
    if (!member) {
        if (!py::drop_unless_stop()) return;
    }
    else if (!emit(kWarning, "record unusable", "%s %s: the record cannot be used at %s (%r)",
                   {{"vorlek_query", name.get()}, {"vorlek_phone", phone}, {"vorlek_field", member.get()},
                    {"vorlek_error", error.get()}})) {
        return;
    }
    t_unusable = {error.get(), query, field};
    py::set_error(std::move(error));
}

Holding::Holding(PyObject* held) noexcept : previous_(t_held) { t_held = held; }
Holding::~Holding() { t_held = previous_; }

bool replay(PyObject* held)
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held); ++i) {
        PyObject* call = PyList_GET_ITEM(held, i);
        Ref made = Ref::steal(PyObject_Call(PyTuple_GET_ITEM(call, 0), PyTuple_GET_ITEM(call, 1),
                                            PyTuple_GET_ITEM(call, 2)));
        if (!made && !py::drop_unless_stop()) return false;
    }
    return true;
}

const Unusable& last_unusable() { return t_unusable; }
void forget_unusable() { t_unusable = {}; }

bool one_at_a_time(Py_ssize_t in_flight)
{
    Ref count = Ref::steal(PyLong_FromSsize_t(in_flight));
    if (!count) return py::drop_unless_stop();
    return emit(kWarning, "one at a time",
                "the portal turned a new session cookie away again with %s numbers in flight: the batch goes on "
                "one number at a time",
                {{"vorlek_count", count.get()}});
}

bool number_started(PyObject* phone)
{
    return emit_counted("number started", "%s: started", {{"vorlek_phone", phone}});
}

bool number_done(PyObject* phone, Outcome outcome, const char* query, const char* field)
{
    Ref id = py::constant(kOutcomes[static_cast<int>(outcome)]);
    Ref name = query ? py::constant(query) : Ref();
    Ref member = field ? py::constant(field) : Ref();
    if (!id || (query && !name) || (field && !member)) return py::drop_unless_stop();
    const char* message = field ? "%s: %s (%s, at %s)" : query ? "%s: %s (%s failed again)" : "%s: %s";
    return emit_counted("number done", message,
                        {{"vorlek_phone", phone}, {"vorlek_outcome", id.get()}, {"vorlek_query", name.get()},
                         {"vorlek_field", member.get()}});
}

bool batch_started() { return emit_counted("batch started", "batch started", {}); }

bool result_claimed(PyObject* res_path)
{
    return emit_counted("result claimed", "result workbook: %s", {{"vorlek_result", res_path}});
}

bool numbers_read(Py_ssize_t count)
{
    Ref number = Ref::steal(PyLong_FromSsize_t(count));
    if (!number) return py::drop_unless_stop();
    return emit_counted("numbers read", "%s numbers read", {{"vorlek_numbers_read", number.get()}});
}

bool result_saved(bool natively, const char* reason, double check_seconds, double write_seconds)
{
    Ref how = py::constant(natively ? "native" : "library");
    Ref why = reason ? py::text(reason) : Ref();
    Ref check = Ref::steal(PyFloat_FromDouble(check_seconds));
    Ref write = Ref::steal(PyFloat_FromDouble(write_seconds));
    if (!how || (reason && !why) || !check || !write) return py::drop_unless_stop();
    return emit(kDebug, "result saved",
                natively ? "result saved, %s writer (%s s checking, %s s writing)"
                         : "result saved, %s save: %s (%s s checking, %s s writing)",
                {{"vorlek_save", how.get()}, {"vorlek_save_reason", why.get()}, {"vorlek_save_check", check.get()},
                 {"vorlek_save_write", write.get()}});
}

bool numbers_skipped(Py_ssize_t count, PyObject* outcomes)
{
    Ref number = Ref::steal(PyLong_FromSsize_t(count));
    if (!number) return py::drop_unless_stop();
    return emit_counted("numbers skipped", "%s numbers done before", {{"vorlek_numbers_skipped", number.get()}},
                        {{"vorlek_outcomes", outcomes}});
}

bool progress_recorded(PyObject* res_path)
{
    return emit_counted("progress recorded", "progress recorded in %s", {{"vorlek_result", res_path}});
}

bool batch_finished(PyObject* res_path, PyObject* outcomes, PyObject* given_up)
{
    return emit_counted("batch finished", "batch finished: %s", {{"vorlek_result", res_path}},
                        {{"vorlek_outcomes", outcomes}, {"vorlek_given_up", given_up ? given_up : Py_None}});
}

bool finished_before(PyObject* res_path, PyObject* outcomes, PyObject* given_up)
{
    return emit_counted("finished before", "the batch of %s finished before", {{"vorlek_result", res_path}},
                        {{"vorlek_outcomes", outcomes}, {"vorlek_given_up", given_up ? given_up : Py_None}});
}

namespace {

// A DEBUG record about the pending error, which stays pending: `record(error)` makes it with the
// error set aside, and is false only where a stop landed meanwhile, which then takes its place. A
// value of the record's that cannot be made leaves the record out.
template <class Record>
void about_pending(Record record)
{
    Ref error = py::take_error();
    if (record(error.get())) py::set_error(std::move(error));
}

}  // namespace

void refused(const char* reason, PyObject* result, PyObject* file)
{
    about_pending([&](PyObject* error) {
        Ref id = py::constant(reason);
        if (!id) return py::drop_unless_stop();
        return emit_counted("batch refused", file ? "refused (%s): %s, %s: %r" : "refused (%s): %s: %r",
                            {{"vorlek_reason", id.get()}, {"vorlek_result", result}, {"vorlek_file", file},
                             {"vorlek_error", error}});
    });
}

void setting_refused(const char* variable, PyObject* value)
{
    about_pending([&](PyObject* error) {
        Ref name = py::constant(variable);
        if (!name) return py::drop_unless_stop();
        return emit_counted("setting refused", "%s refused: %r",
                            {{"vorlek_variable", name.get()}, {"vorlek_value", value}, {"vorlek_error", error}});
    });
}

void portal_unanswered(PyObject* portal, int tries, PyObject* cause, PyObject* words, PyObject* values)
{
    about_pending([&](PyObject* error) {
        Ref count = Ref::steal(PyLong_FromLong(tries));
        if (!count) return py::drop_unless_stop();
        return emit_counted("portal unanswered", "the portal at %s has not answered in %s tries: %s",
                            {{"vorlek_portal", portal}, {"vorlek_tries", count.get()}, {"vorlek_cause", cause}},
                            {{"vorlek_cause_words", words}, {"vorlek_cause_values", values}, {"vorlek_error", error}});
    });
}

void input_unreadable(PyObject* source, const char* what)
{
    about_pending([&](PyObject* error) {
        Ref kind = what ? py::constant(what) : Ref::borrow(Py_None);
        if (!kind) return py::drop_unless_stop();
        return emit_counted("input unreadable", "the input %s cannot be read: %r",
                            {{"vorlek_file", source}, {"vorlek_error", error}}, {{"vorlek_what", kind.get()}});
    });
}

void input_ended(const char* prompt)
{
    Ref error = py::take_error();
    Ref id = py::constant(prompt);
    if (!id) return;  // the new error takes the place of the old
    py::set_error(std::move(error));
    about_pending([&](PyObject* ended) {
        return emit_counted("input ended", "input ended at the %s prompt: %r",
                            {{"vorlek_prompt", id.get()}, {"vorlek_error", ended}});
    });
}

bool result_removed(PyObject* res_path)
{
    return emit_counted("result removed", "result workbook removed: %s", {{"vorlek_result", res_path}});
}

bool header_left_in(PyObject* phone)
{
    return emit(kWarning, "header left in", "the first number %r holds no digit", {{"vorlek_phone", phone}});
}

bool numbers_repeated(Py_ssize_t count, PyObject* repeated)
{
    Ref number = Ref::steal(PyLong_FromSsize_t(count));
    if (!number) return py::drop_unless_stop();
    return emit(kWarning, "numbers repeated", "%s numbers occur more than once: %r",
                {{"vorlek_count", number.get()}, {"vorlek_repeated", repeated}});
}

}  // namespace records
