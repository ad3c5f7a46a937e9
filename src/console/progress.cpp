// The progress bar of a batch on standard error when that is a terminal, the line of an outage
// waited out beside it, and the writing of the console's own lines there.
#include "console/console.hpp"
#include "console/terminal.hpp"

#include <utility>

namespace console {
namespace {

// The bar on show: the pipeline, which the batch reaches only by name, tells it of each saved
// row and clears it for the login dialogue.
Progress* g_shown = nullptr;
// Whether a waiting line is kept in place on the terminal: on the bar's line, or on its own.
enum class Waiting { None, OnBar, OnLine } g_waiting = Waiting::None;

Ref new_bar(Py_ssize_t total, Py_ssize_t done)
{
    Ref tqdm = Ref::steal(PyImport_ImportModule("tqdm"));
    if (!tqdm) return {};
    Ref bar_type = py::attr(tqdm.get(), "tqdm");
    if (!bar_type) return {};
    Ref count = Ref::steal(PyLong_FromSsize_t(total));
    Ref initial = Ref::steal(PyLong_FromSsize_t(done));
    Ref unit = py::constant("number");
    Ref err = Ref::borrow(PySys_GetObject("stderr"));
    if (!count || !initial || !unit || !err) return {};
    return py::call(bar_type.get(), {},
                    {{"total", count.get()}, {"initial", initial.get()}, {"file", err.get()}, {"unit", unit.get()},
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
    Ref label = Ref::steal(PyUnicode_FromFormat("rows written: %zd", rows_));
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
    for (const auto& [name, value] : values) {
        const std::string field = std::string("{") + name + "}";
        std::string::size_type at = out.find(field);
        if (at != std::string::npos) out.replace(at, field.size(), value);
    }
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
