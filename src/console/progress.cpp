// The progress bar of the running batch, on standard error when that is a terminal.
#include "console/console.hpp"
#include "console/terminal.hpp"
#include "common/process.hpp"

namespace console {
namespace {

Py_ssize_t g_rows = 0;

// A display must never change how a run ends: when the bar fails, it is dropped and the run goes
// on without it. Ctrl-C and an exit request raised while it works still end the run.
bool drop_the_bar()
{
    if (!py::drop_unless_stop()) return false;
    process::progress_bar() = Ref();
    return true;
}

// Runs `method` of the bar, if there is one, with the rule above.
template <class... A>
bool on_bar(const char* method, A... args)
{
    if (!process::progress_bar()) return true;
    Ref bar = Ref::borrow(process::progress_bar().get());
    return py::call_method(bar.get(), method, args...) || drop_the_bar();
}

bool show_rows()
{
    if (!process::progress_bar()) return true;
    Ref label = Ref::steal(PyUnicode_FromFormat("rows written: %zd", g_rows));
    return label ? on_bar("set_postfix_str", label.get()) : drop_the_bar();
}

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
    process::progress_bar() = Ref();
    g_rows = 0;
    // A terminal whose state cannot even be asked is treated as no terminal.
    int terminal = is_terminal("stderr");
    if (terminal < 0) return drop_the_bar();
    if (terminal == 0) return true;
    Ref bar = new_bar(total);
    if (!bar) return drop_the_bar();
    process::progress_bar() = std::move(bar);
    return show_rows();
}

bool Progress::step()
{
    Ref one = Ref::steal(PyLong_FromLong(1));
    return one ? on_bar("update", one.get()) : drop_the_bar();
}

bool Progress::close()
{
    bool closed = on_bar("close");
    process::progress_bar() = Ref();
    return closed;
}

Progress::~Progress()
{
    if (!process::progress_bar()) return;
    ErrorAside failure;  // the run is ending with an error of its own: that one is reported
    close();
}

bool note_row_saved()
{
    ++g_rows;
    return show_rows();
}

bool bar_aside() { return on_bar("clear"); }
bool bar_back() { return on_bar("refresh"); }

}  // namespace console
