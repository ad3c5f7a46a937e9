// The progress bar of a batch, on standard error when that is a terminal.
#include "console/console.hpp"
#include "console/terminal.hpp"

namespace console {
namespace {

// The bar on show: the pipeline, which the batch reaches only by name, tells it of each saved
// row and clears it for the login dialogue.
Progress* g_shown = nullptr;

Ref new_bar(Py_ssize_t total)
{
    Ref tqdm = Ref::steal(PyImport_ImportModule("tqdm"));
    if (!tqdm) return {};
    Ref bar_type = py::attr(tqdm.get(), "tqdm");
    if (!bar_type) return {};
    Ref count = Ref::steal(PyLong_FromSsize_t(total));
    Ref unit = py::constant("number");
    Ref err = Ref::borrow(PySys_GetObject("stderr"));
    if (!count || !unit || !err) return {};
    return py::call(bar_type.get(), {},
                    {{"total", count.get()}, {"file", err.get()}, {"unit", unit.get()},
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

int is_terminal(const char* name)
{
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) return 0;
    Ref kept = Ref::borrow(stream);
    Ref answer = py::call_method(kept.get(), "isatty");
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

bool Progress::open(Py_ssize_t total)
{
    // A batch run from within another's number takes the one bar over.
    if (g_shown && g_shown != this) g_shown->bar_ = Ref();
    g_shown = this;
    bar_ = Ref();
    rows_ = 0;
    // A terminal whose state cannot even be asked is treated as no terminal.
    int terminal = is_terminal("stderr");
    if (terminal < 0) return drop();
    if (terminal == 0) return true;
    Ref bar = new_bar(total);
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

}  // namespace console
