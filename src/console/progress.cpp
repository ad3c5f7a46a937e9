// The progress bar of a batch on standard error when that is a terminal, the line of an outage
// waited out beside it, and the writing of the console's own lines there.
#include "console/console.hpp"
#include "console/terminal.hpp"

#include <string>
#include <utility>

namespace console {
namespace {

// The bar on show: the pipeline, which the batch reaches only by name, tells it of each saved
// row and clears it for the login dialogue.
Progress* g_shown = nullptr;
// Whether a waiting line is kept in place on the terminal: on the bar's line, or on its own.
enum class Waiting { None, OnBar, OnLine } g_waiting = Waiting::None;

// The bar's words, in the catalog's language: its rate (the library's own puts the unit before an
// English "/s", or "s/" before the unit when a number takes more than a second), and the rows.
constexpr char kRate[] = "{rate} numbers/s";
constexpr char kSlowRate[] = "{seconds} s/number";
constexpr char kRows[] = "rows written: {rows}";
constexpr char kBarName[] = "vorlek bar";

// `words` with its field {`name`} filled with `value`.
void fill(std::string& words, const char* name, const std::string& value)
{
    const std::string field = std::string("{") + name + "}";
    if (std::string::size_type at = words.find(field); at != std::string::npos) words.replace(at, field.size(), value);
}

// A count of the rate, as the library shows its own: two decimals in five places.
std::string two_decimals(double value)
{
    char* made = PyOS_double_to_string(value, 'f', 2, 0, nullptr);
    if (!made) return "?";
    std::string text(made);
    PyMem_Free(made);
    return text.size() < 5 ? std::string(5 - text.size(), ' ') + text : text;
}

double number_in(PyObject* keywords, const char* name, double otherwise)
{
    PyObject* value = keywords ? PyDict_GetItemString(keywords, name) : nullptr;  // borrowed
    if (!value || value == Py_None) return otherwise;
    double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return otherwise;
    }
    return number;
}

// The bar's format_meter: the library's own, given a bar format whose rate is in `words` (the
// library's format_meter, then the two rates' words, already in the catalog's language).
PyObject* format_meter(PyObject* words, PyObject* args, PyObject* keywords)
{
    double elapsed = number_in(keywords, "elapsed", 0);
    double rate = number_in(keywords, "rate", -1);
    // As the library reckons it when none is given: the average since the bar opened.
    if (rate < 0) rate = elapsed > 0 ? (number_in(keywords, "n", 0) - number_in(keywords, "initial", 0)) / elapsed : 0;
    PyObject* fast = PyTuple_GET_ITEM(words, 1);
    PyObject* slow = PyTuple_GET_ITEM(words, 2);
    const char* template_text = PyUnicode_AsUTF8(rate > 0 && rate < 1 ? slow : fast);
    if (!template_text) return nullptr;
    std::string shown(template_text);
    fill(shown, rate > 0 && rate < 1 ? "seconds" : "rate", rate > 0 ? two_decimals(rate < 1 ? 1 / rate : rate) : "?");
    // The rate's words are text inside the format, not fields of it.
    std::string format = "{l_bar}{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}, ";
    for (char c : shown) {
        format += c;
        if (c == '{' || c == '}') format += c;
    }
    format += "{postfix}]";
    Ref given = Ref::steal(keywords ? PyDict_Copy(keywords) : PyDict_New());
    Ref bar_format = given ? Ref::steal(PyUnicode_FromStringAndSize(format.data(), static_cast<Py_ssize_t>(format.size())))
                           : Ref();
    if (!bar_format || !py::set_item(given.get(), "bar_format", bar_format.get())) return nullptr;
    return PyObject_Call(PyTuple_GET_ITEM(words, 0), args, given.get());
}

PyMethodDef g_format_meter = {"format_meter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(format_meter)),
                              METH_VARARGS | METH_KEYWORDS, nullptr};

// The library's bar, its rate in the catalog's words. Its own monitor thread is not started: it
// only adjusts how often a bar that is updated many times a second is drawn, and a batch's numbers
// come far slower.
Ref bar_type(PyObject* tqdm)
{
    Ref base = py::attr(tqdm, "tqdm");
    Ref library_meter = base ? py::attr(base.get(), "format_meter") : Ref();
    if (!library_meter) return {};
    std::string fast, slow;
    if (!own_words(kRate, {}, fast) || !own_words(kSlowRate, {}, slow)) return {};
    Ref fast_words = py::text(fast.c_str());
    Ref slow_words = fast_words ? py::text(slow.c_str()) : Ref();
    Ref words = slow_words ? py::tuple({library_meter.get(), fast_words.get(), slow_words.get()}) : Ref();
    Ref function = words ? Ref::steal(PyCFunction_New(&g_format_meter, words.get())) : Ref();
    Ref meter = function ? Ref::steal(PyStaticMethod_New(function.get())) : Ref();
    Ref no_monitor = Ref::steal(PyLong_FromLong(0));
    Ref members = Ref::steal(PyDict_New());
    if (!meter || !no_monitor || !members || !py::set_item(members.get(), "format_meter", meter.get()) ||
        !py::set_item(members.get(), "monitor_interval", no_monitor.get()))
        return {};
    Ref name = py::constant(kBarName);
    Ref bases = name ? py::tuple({base.get()}) : Ref();
    if (!bases) return {};
    return py::call(reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(), members.get());
}

Ref new_bar(Py_ssize_t total, Py_ssize_t done)
{
    Ref tqdm = Ref::steal(PyImport_ImportModule("tqdm"));
    if (!tqdm) return {};
    Ref type = bar_type(tqdm.get());
    if (!type) return {};
    Ref count = Ref::steal(PyLong_FromSsize_t(total));
    Ref initial = Ref::steal(PyLong_FromSsize_t(done));
    Ref err = Ref::borrow(PySys_GetObject("stderr"));
    if (!count || !initial || !err) return {};
    return py::call(type.get(), {},
                    {{"total", count.get()}, {"initial", initial.get()}, {"file", err.get()},
                     {"dynamic_ncols", Py_True}});
}

}  // namespace

// A display must never change how a run ends: when the bar fails, it is dropped and the run goes
// on without it.
bool Progress::drop()
{
    if (!py::drop_unless_stop()) return false;
    bar_ = Ref();
    return true;
}

// Runs `method` of the bar, if there is one, with the rule above.
template <class... A>
bool Progress::on_bar(const char* method, A... args)
{
    if (!bar_) return true;
    Ref bar = Ref::borrow(bar_.get());  // kept while it runs, whatever the call drops
    return py::call_method(bar.get(), method, args...) || drop();
}

bool Progress::show_rows()
{
    if (!bar_) return true;
    std::string shown = rows_words_;
    fill(shown, "rows", std::to_string(rows_));
    Ref label = Ref::steal(PyUnicode_FromStringAndSize(shown.data(), static_cast<Py_ssize_t>(shown.size())));
    return label ? on_bar("set_postfix_str", label.get()) : drop();
}

Terminal is_terminal(const char* name)
{
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) return Terminal::No;
    Ref held = Ref::borrow(stream);
    Ref answer = py::call_method(held.get(), "isatty");
    int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
    return truth < 0 ? Terminal::Failed : truth ? Terminal::Yes : Terminal::No;
}

bool Progress::open(Py_ssize_t total, Py_ssize_t done)
{
    // A batch run from within another's number takes the one bar over.
    if (g_shown && g_shown != this) g_shown->bar_ = Ref();
    g_shown = this;
    bar_ = Ref();
    rows_ = 0;
    // A terminal whose state cannot even be asked is treated as no terminal.
    Terminal terminal = is_terminal("stderr");
    if (terminal == Terminal::Failed) return drop();
    if (terminal == Terminal::No) return true;
    // Looked up once: the postfix changes at every row.
    if (!own_words(kRows, {}, rows_words_)) return false;
    Ref bar = new_bar(total, done);
    if (!bar) return drop();
    bar_ = std::move(bar);
    return show_rows();
}

bool Progress::step()
{
    Ref one = Ref::steal(PyLong_FromLong(1));
    return one ? on_bar("update", one.get()) : drop();
}

bool Progress::close()
{
    bool closed = on_bar("close");
    bar_ = Ref();
    if (g_shown == this) g_shown = nullptr;
    return closed;
}

Progress::~Progress()
{
    if (bar_) {
        ErrorAside failure;  // the run is ending with an error of its own: that one is reported
        close();
    }
    if (g_shown == this) g_shown = nullptr;
}

bool note_row_saved()
{
    if (!g_shown) return true;
    ++g_shown->rows_;
    return g_shown->show_rows();
}

bool bar_aside() { return !g_shown || g_shown->on_bar("clear"); }
bool bar_back() { return !g_shown || g_shown->on_bar("refresh"); }

bool write_error(const std::string& text)
{
    PyObject* stream = PySys_GetObject("stderr");  // borrowed
    if (!stream || stream == Py_None) return true;
    Ref err = Ref::borrow(stream);
    Ref line = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!line || !py::call_method(err.get(), "write", line.get())) return false;
    return static_cast<bool>(py::call_method(err.get(), "flush"));
}

bool own_words(const char* english, std::initializer_list<std::pair<const char*, std::string>> values,
               std::string& out)
{
    out = english;
    Ref gettext = Ref::steal(PyImport_ImportModule("gettext"));
    Ref domain = gettext ? py::constant("vorlek") : Ref();
    Ref words = domain ? py::text(english) : Ref();
    Ref translated = words ? py::call_method(gettext.get(), "dgettext", domain.get(), words.get()) : Ref();
    const char* utf8 = translated && PyUnicode_Check(translated.get()) ? PyUnicode_AsUTF8(translated.get()) : nullptr;
    if (utf8) out = utf8;
    // A line is a display: without its catalog it is said in English.
    if (PyErr_Occurred() && !py::drop_unless_stop()) return false;
    for (const auto& [name, value] : values) fill(out, name, value);
    return true;
}

std::string local_time(std::time_t moment, const char* format)
{
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &moment);
#else
    localtime_r(&moment, &parts);
#endif
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

bool show_waiting(std::time_t since, std::time_t next_try)
{
    std::string text;
    if (!own_words("waiting for the portal since {since}, next try at {next}",
                   {{"since", local_time(since, "%Y-%m-%d %H:%M:%S")}, {"next", local_time(next_try, "%H:%M:%S")}},
                   text))
        return false;
    if (g_shown && g_shown->bar_) {
        Ref description = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!description) return g_shown->drop();
        g_waiting = Waiting::OnBar;
        return g_shown->on_bar("set_description_str", description.get());
    }
    Terminal terminal = is_terminal("stderr");
    if (terminal == Terminal::Failed && !py::drop_unless_stop()) return false;
    // On a terminal the line is written over in place, and cleared to its end; elsewhere it is a
    // line of its own.
    bool in_place = terminal == Terminal::Yes;
    g_waiting = in_place ? Waiting::OnLine : Waiting::None;
    return write_error(in_place ? "\rvorlek: " + text + "\x1b[K" : "vorlek: " + text + "\n") ||
           py::drop_unless_stop();
}

bool end_waiting()
{
    Waiting shown = std::exchange(g_waiting, Waiting::None);
    if (shown == Waiting::OnBar && g_shown) {
        Ref nothing = py::constant("");
        return nothing ? g_shown->on_bar("set_description_str", nothing.get()) : g_shown->drop();
    }
    if (shown == Waiting::OnLine) return write_error("\r\x1b[K") || py::drop_unless_stop();
    return true;
}

}  // namespace console
