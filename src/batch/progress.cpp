// The progress bar of the running batch. It is process-wide so that the pipeline, which the
// batch reaches only by name, can report saved rows and clear the bar for its dialogue.
#include "batch/batch.hpp"
#include "batch/progress.hpp"

namespace batch {
namespace {

Ref& current_bar() { static Ref& r = kept_forever(); return r; }
Py_ssize_t g_rows = 0;

bool show_rows(PyObject* bar)
{
    Ref label = Ref::steal(PyUnicode_FromFormat("rows written: %zd", g_rows));
    if (!label) return false;
    return static_cast<bool>(py::call_method(bar, "set_postfix_str", label.get()));
}

// A display must never change how a run ends: when the bar fails, it is dropped and the run
// goes on without it. Ctrl-C and an exit request that arrive while it draws still end the run.
bool drop_the_bar()
{
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    current_bar() = Ref();
    return true;
}

// Runs `method` of the bar without disturbing an exception on its way up.
void quietly(const char* method)
{
    if (!current_bar()) return;
    ErrorAside aside;
    Ref bar = Ref::borrow(current_bar().get());
    Ref ignored = py::call_method(bar.get(), method);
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
    // A terminal whose state cannot even be asked is treated as no terminal: the display is
    // optional, the run is not.
    int terminal = 0;
    {
        ErrorAside aside;
        terminal = is_terminal("stderr");
    }
    if (terminal != 1) return true;
    g_rows = 0;
    Ref bar = new_bar(total);
    if (!bar || !show_rows(bar.get())) return drop_the_bar();
    current_bar() = std::move(bar);
    return true;
}

bool Progress::step()
{
    if (!current_bar()) return true;
    Ref bar = Ref::borrow(current_bar().get());
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return false;
    return py::call_method(bar.get(), "update", one.get()) || drop_the_bar();
}

void Progress::close()
{
    quietly("close");
    current_bar() = Ref();
}

bool note_row_saved()
{
    ++g_rows;
    if (!current_bar()) return true;
    Ref bar = Ref::borrow(current_bar().get());
    return show_rows(bar.get()) || drop_the_bar();
}

DialogueAside::DialogueAside() { quietly("clear"); }
DialogueAside::~DialogueAside() { quietly("refresh"); }

}  // namespace batch
