// The input spreadsheet: the checks on its path, the file read with every cell as stored, and
// the rules that turn the first column's cells into the phone list.
#include "batch/input.hpp"
#include "batch/xlsx_input.hpp"
#include "common/namespace.hpp"
#include "common/state.hpp"

#include <cerrno>
#include <cmath>

namespace batch {
namespace {

// The system's error `code` about `source`, as the interpreter raises it (FileNotFoundError for
// ENOENT, and so on); false.
bool refuse(int code, PyObject* source)
{
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
    return false;
}

// A cell the spreadsheet library reads as missing: no number to look up.
int is_missing(PyObject* module, PyObject* cell)
{
    if (cell == Py_None) return 1;
    if (PyUnicode_Check(cell) || PyLong_Check(cell)) return 0;
    if (PyFloat_Check(cell)) return std::isnan(PyFloat_AS_DOUBLE(cell)) ? 1 : 0;
    Ref pd = ns::global(module, "pd");
    if (!pd) return -1;
    Ref answer = py::call_method(pd.get(), "isna", cell);
    if (!answer) return -1;
    return answer.get() == Py_True ? 1 : 0;
}

// A number cell reaches the pipeline as its digits (a whole float as the integer's); a text cell
// as its text without surrounding blanks; any other cell as its text. Empty for a cell of
// blanks only, which holds no number either.
Ref phone_text(PyObject* cell)
{
    if (PyUnicode_Check(cell)) return py::call_method(cell, "strip");
    if (PyFloat_Check(cell)) {
        double value = PyFloat_AS_DOUBLE(cell);
        if (std::isfinite(value) && std::floor(value) == value) {
            Ref whole = Ref::steal(PyLong_FromDouble(value));
            if (!whole) return {};
            return Ref::steal(PyObject_Str(whole.get()));
        }
    }
    return Ref::steal(PyObject_Str(cell));
}

// The cells of the frame's first column; none when the sheet has no cell at all, which gives a
// frame without columns.
bool frame_column(PyObject* frame, std::vector<Ref>& cells)
{
    Ref columns = py::attr(frame, "columns");
    if (!columns) return false;
    Py_ssize_t width = PyObject_Length(columns.get());
    if (width < 0) return false;
    if (width == 0) return true;

    Ref label = Ref::steal(PyLong_FromLong(0));
    if (!label) return false;
    Ref column = Ref::steal(PyObject_GetItem(frame, label.get()));
    if (!column) return false;
    Ref listed = py::call_method(column.get(), "tolist");
    if (!listed) return false;
    Ref iterator = Ref::steal(PyObject_GetIter(listed.get()));
    if (!iterator) return false;
    while (Ref cell = Ref::steal(PyIter_Next(iterator.get()))) cells.push_back(std::move(cell));
    return !PyErr_Occurred();
}

// The first column's cells as text, in sheet order, as the file stores them; missing and blank
// cells left out.
bool phone_list(PyObject* module, const std::vector<Ref>& cells, std::vector<Ref>& phones)
{
    for (const Ref& cell : cells) {
        int missing = is_missing(module, cell.get());
        if (missing < 0) return false;
        if (missing) continue;
        Ref text = phone_text(cell.get());
        if (!text) return false;
        if (PyUnicode_Check(text.get()) && PyUnicode_GetLength(text.get()) == 0) continue;
        phones.push_back(std::move(text));
    }
    return true;
}

// The spreadsheet library's errors about a file it cannot read ("Excel file format cannot be
// determined", a damaged archive) do not say which file: the pending error gets a note naming
// the input, which the agent has to fix. Its kind and message stay as they are; an error of the
// system that names the input already is left alone.
void name_the_input(PyObject* source)
{
    if (py::stop_requested()) return;
    Ref error = py::take_error();
    if (!error) return;
    Ref named = PyErr_GivenExceptionMatches(error.get(), PyExc_OSError)
                    ? Ref::steal(PyObject_GetAttrString(error.get(), "filename"))
                    : Ref::borrow(Py_None);
    int same = named ? PyObject_RichCompareBool(named.get(), source, Py_EQ) : -1;
    if (same == 0) {
        Ref note = Ref::steal(PyUnicode_FromFormat("reading the input %R", source));
        if (note) Ref added = py::call_method(error.get(), "add_note", note.get());
    }
    PyErr_Clear();  // a note that cannot be added leaves the error as it was
    py::set_error(std::move(error));
}

// The input spreadsheet's first column as stored: every cell keeps the type it has in the file
// (the library would otherwise turn a column of numeric texts into numbers, a leading zero lost),
// and texts such as "NA" stay texts. With the pandas the module loaded, an .xlsx input is read
// cell by cell, in memory that grows with the first column alone: the library's own read builds
// every row as wide as the widest, so a few bytes of file can ask for billions of cells. Any
// other `pd` is the caller's, and is asked as it always was.
bool read_input(PyObject* module, PyObject* source, std::vector<Ref>& cells)
{
    Ref pd = ns::global(module, "pd");
    if (!pd) return false;
    if (pd.get() == process::state().pandas.get()) {
        switch (first_column(source, cells)) {
        case Reading::Failed:
            name_the_input(source);
            return false;
        case Reading::Read: return true;
        case Reading::Declined: break;
        }
    }
    Ref read_excel = py::attr(pd.get(), "read_excel");
    if (!read_excel) return false;
    PyObject* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    Ref frame = py::call(read_excel.get(), {source},
                         {{"header", Py_None}, {"dtype", object_type}, {"na_filter", Py_False}});
    if (!frame) {
        name_the_input(source);
        return false;
    }
    return frame_column(frame.get(), cells);
}

}  // namespace

bool input_can_be_read(PyObject* module, PyObject* source)
{
    PyObject* os = process::loaded(process::state().os);
    if (!os) return false;
    Ref os_path = py::attr(os, "path");
    if (!os_path) return false;
    Ref exists = py::call_method(os_path.get(), "exists", source);
    if (!exists) return false;
    if (exists.get() == Py_True) {
        Ref is_folder = py::call_method(os_path.get(), "isdir", source);
        if (!is_folder) return false;
        return is_folder.get() != Py_True || refuse(EISDIR, source);
    }
    Ref pd = ns::global(module, "pd");
    if (!pd) return false;
    if (pd.get() == process::state().pandas.get()) return refuse(ENOENT, source);
    // A `pd` of the caller's may read what no file holds; the result, made beside the input, still
    // needs its folder.
    Ref folder = py::call_method(os_path.get(), "dirname", source);
    if (!folder) return false;
    if (PyUnicode_Check(folder.get()) && PyUnicode_GetLength(folder.get()) == 0) return true;  // the working folder
    Ref is_folder = py::call_method(os_path.get(), "isdir", folder.get());
    if (!is_folder) return false;
    return is_folder.get() == Py_True || refuse(ENOENT, source);
}

bool read_phones(PyObject* module, PyObject* source, std::vector<Ref>& phones)
{
    std::vector<Ref> cells;
    return read_input(module, source, cells) && phone_list(module, cells, phones);
}

}  // namespace batch
