// The records the module gives the application through the standard logging system, on the
// logger "vorlek". A failure of logging itself never changes how a query or a number ends; only
// Ctrl-C and exit requests raised meanwhile pass.
#include "console/console.hpp"
#include "common/state.hpp"

namespace console {
namespace {

constexpr long kDebug = 10;

// The serial number of the last record the run's report counts (emit_counted): within the
// process, no two records share one.
unsigned long long g_serial = 0;

// 1 when the logger passes records of `level` on, 0 when not, -1 with an exception set.
int enabled(PyObject* logger, long level)
{
    Ref number = Ref::steal(PyLong_FromLong(level));
    if (!number) return -1;
    Ref answer = py::call_method(logger, "isEnabledFor", number.get());
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// logger.<method>(message, *args, extra={...}); `extra` holds literal keys and their values.
bool emit(const char* method, long level, const char* message, std::initializer_list<PyObject*> args,
          std::initializer_list<py::Keyword> extra, Ref* serial = nullptr)
{
    PyObject* logger = process::state().logger.get();
    if (!logger) return true;  // no load has got as far as making it: nobody listens
    int on = enabled(logger, level);
    if (on <= 0) return on == 0 || py::drop_unless_stop();
    Ref log = py::attr(logger, method);
    Ref format = py::constant(message);
    Ref arguments = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(1 + args.size())));
    Ref fields = Ref::steal(PyDict_New());
    Ref keywords = Ref::steal(PyDict_New());
    if (!log || !format || !arguments || !fields || !keywords || !py::set_item(keywords.get(), "extra", fields.get()))
        return py::drop_unless_stop();
    PyTuple_SET_ITEM(arguments.get(), 0, format.release());
    Py_ssize_t at = 1;
    for (PyObject* arg : args) PyTuple_SET_ITEM(arguments.get(), at++, Ref::borrow(arg).release());
    for (const py::Keyword& field : extra)
        if (field.value && !py::set_item(fields.get(), field.name, field.value)) return py::drop_unless_stop();
    if (serial) {
        // Made once a record is to be made, and kept for the same record made again.
        if (!*serial) *serial = Ref::steal(PyLong_FromUnsignedLongLong(++g_serial));
        if (!*serial || !py::set_item(fields.get(), "vorlek_serial", serial->get())) return py::drop_unless_stop();
    }
    return Ref::steal(PyObject_Call(log.get(), arguments.get(), keywords.get())) || py::drop_unless_stop();
}

// A record the run's report counts on (the result workbook, how a number ended) is made even
// when Ctrl-C or a stop signal lands as it is made: the signal's handler runs at the first
// Python code of the logging call and raises there, before or after a handler took the record.
// The record is then made again, with the same serial number (attribute vorlek_serial), so that
// a handler that did take it can tell the second for what it is; then the stop goes on.
bool emit_counted(const char* message, std::initializer_list<PyObject*> args,
                  std::initializer_list<py::Keyword> extra)
{
    Ref serial;
    if (emit("debug", kDebug, message, args, extra, &serial)) return true;
    ErrorAside stop;
    emit("debug", kDebug, message, args, extra, &serial);
    return false;
}

struct OutcomeText {
    const char* key;
    const char* text;
};

constexpr OutcomeText kOutcomes[] = {
    {"row", "row written"},
    {"no subscriber", "subscriber not found"},
    {"no case", "no marketing case of the wanted kind"},
    {"no means", "no means that takes effect this month"},
    {"no details", "no personal details"},
    {"given up", "given up after the login dialogue"},
};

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

bool exchange_failed(const char* query, PyObject* phone, PyObject* cause)
{
    Ref name = py::constant(query);
    if (!name) return py::drop_unless_stop();
    return emit("warning", 30, "%s %s: %s", {name.get(), phone, cause},
                {{"vorlek_query", name.get()}, {"vorlek_phone", phone}});
}

bool number_done(PyObject* phone, Outcome outcome, const char* query)
{
    const OutcomeText& what = kOutcomes[static_cast<int>(outcome)];
    Ref key = py::constant(what.key);
    Ref text = py::constant(what.text);
    Ref name = query ? py::constant(query) : Ref();
    if (!key || !text || (query && !name)) return py::drop_unless_stop();
    if (query)
        return emit_counted("%s: %s (%s failed again)", {phone, text.get(), name.get()},
                            {{"vorlek_outcome", key.get()}, {"vorlek_query", name.get()}, {"vorlek_phone", phone}});
    return emit_counted("%s: %s", {phone, text.get()}, {{"vorlek_outcome", key.get()}, {"vorlek_phone", phone}});
}

bool batch_started()
{
    return emit_counted("batch started", {}, {{"vorlek_started", Py_True}});
}

bool result_claimed(PyObject* res_path)
{
    return emit_counted("result workbook: %s", {res_path}, {{"vorlek_result", res_path}});
}

bool numbers_read(Py_ssize_t count)
{
    Ref number = Ref::steal(PyLong_FromSsize_t(count));
    if (!number) return py::drop_unless_stop();
    return emit_counted("%s numbers read", {number.get()}, {{"vorlek_numbers_read", number.get()}});
}

}  // namespace console
