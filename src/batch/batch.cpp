// `main`: the console dialogue, the result workbook claimed for the run, the phone list read
// from the input spreadsheet, and each number handed to `get_res` by name.
#include "batch/batch.hpp"
#include "common/namespace.hpp"
#include "common/process.hpp"
#include "console/console.hpp"
#include "portal/portal.hpp"
#include "workbook/workbook.hpp"

#include <cerrno>
#include <cmath>
#include <vector>

namespace batch {
namespace {

constexpr char kPathPrompt[] = "请输入excel文件路径:";
constexpr char kBegin[] = "Begin-----------------------";
constexpr char kFinish[] = "Finish-----------------------共耗时";
constexpr char kStampFormat[] = "%Y%m%d %H-%M-%S";

// datetime.datetime.now(), the names looked up anew each time.
Ref now(PyObject* module)
{
    Ref datetime = ns::global(module, "datetime");
    if (!datetime) return {};
    Ref type = py::attr(datetime.get(), "datetime");
    if (!type) return {};
    return py::call_method(type.get(), "now");
}

bool print_tuple(std::initializer_list<PyObject*> items)
{
    Ref line = py::tuple(items);
    return line && console::print(line.get());
}

// The input path up to the first "." of its file name, directories kept whole: a dot in a
// directory name or a leading dot of a hidden file does not end the name.
Ref result_stem(PyObject* source)
{
    if (!PyUnicode_Check(source)) {
        PyErr_Format(PyExc_TypeError, "the input path must be text, not %.200s", Py_TYPE(source)->tp_name);
        return {};
    }
    const Py_ssize_t length = PyUnicode_GetLength(source);
    Py_ssize_t name = 0;
    for (Py_UCS4 separator : {Py_UCS4('/'), Py_UCS4('\\')}) {
        Py_ssize_t at = PyUnicode_FindChar(source, separator, 0, length, -1);
        if (at == -2) return {};
        if (at + 1 > name) name = at + 1;
    }
    while (name < length && PyUnicode_READ_CHAR(source, name) == '.') ++name;
    Py_ssize_t dot = PyUnicode_FindChar(source, '.', name, length, 1);
    if (dot == -2) return {};
    return Ref::steal(PyUnicode_Substring(source, 0, dot < 0 ? length : dot));
}

Ref result_path(PyObject* module, PyObject* source)
{
    Ref stem = result_stem(source);
    if (!stem) return {};
    Ref moment = now(module);
    if (!moment) return {};
    Ref format = py::constant(kStampFormat);
    if (!format) return {};
    Ref stamp = py::call_method(moment.get(), "strftime", format.get());
    if (!stamp) return {};
    return Ref::steal(PyUnicode_FromFormat("%U%U.xlsx", stem.get(), stamp.get()));
}

// The system's error `code` about `source`, as the interpreter raises it (FileNotFoundError for
// ENOENT, and so on); false.
bool refuse(int code, PyObject* source)
{
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
    return false;
}

// The input path is what the agent has to fix, so an error about it names that path, and comes
// before the result workbook is made: a folder typed for the input would otherwise put a result
// beside that folder (a result at the root of the disk for "/tmp") before its read fails; an
// input in a folder that does not exist would fail at the result, naming the result's path.
bool input_can_be_read(PyObject* source, PyObject* res_path)
{
    PyObject* os = process::os();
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
    Ref folder = py::call_method(os_path.get(), "dirname", res_path);
    if (!folder) return false;
    if (PyUnicode_GetLength(folder.get()) == 0) return true;  // the working folder
    Ref is_folder = py::call_method(os_path.get(), "isdir", folder.get());
    if (!is_folder) return false;
    return is_folder.get() == Py_True || refuse(ENOENT, source);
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

// The first column's cells as text, in sheet order, as the file stores them; missing and blank
// cells left out.
bool phone_list(PyObject* module, PyObject* frame, std::vector<Ref>& phones)
{
    // A first sheet without a single cell gives a frame without columns: no numbers at all.
    Ref columns = py::attr(frame, "columns");
    if (!columns) return false;
    Py_ssize_t width = PyObject_Length(columns.get());
    if (width < 0) return false;
    if (width == 0) return true;

    Ref label = Ref::steal(PyLong_FromLong(0));
    if (!label) return false;
    Ref column = Ref::steal(PyObject_GetItem(frame, label.get()));
    if (!column) return false;
    Ref cells = py::call_method(column.get(), "tolist");
    if (!cells) return false;
    Ref iterator = Ref::steal(PyObject_GetIter(cells.get()));
    if (!iterator) return false;
    while (Ref cell = Ref::steal(PyIter_Next(iterator.get()))) {
        int missing = is_missing(module, cell.get());
        if (missing < 0) return false;
        if (missing) continue;
        Ref text = phone_text(cell.get());
        if (!text) return false;
        if (PyUnicode_Check(text.get()) && PyUnicode_GetLength(text.get()) == 0) continue;
        phones.push_back(std::move(text));
    }
    return !PyErr_Occurred();
}

// The spreadsheet library's errors about a file it cannot read ("Excel file format cannot be
// determined", a damaged archive) do not say which file: the pending error gets a note naming
// the input, which the agent has to fix. Its kind and message stay as they are; an error of the
// system that names the input already is left alone.
void name_the_input(PyObject* source)
{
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

// The input spreadsheet as stored: every cell keeps the type it has in the file (the library
// would otherwise turn a column of numeric texts into numbers, a leading zero lost), and texts
// such as "NA" stay texts.
Ref read_input(PyObject* module, PyObject* source)
{
    Ref pd = ns::global(module, "pd");
    if (!pd) return {};
    Ref read_excel = py::attr(pd.get(), "read_excel");
    if (!read_excel) return {};
    PyObject* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    Ref frame = py::call(read_excel.get(), {source},
                         {{"header", Py_None}, {"dtype", object_type}, {"na_filter", Py_False}});
    if (!frame && !py::stop_requested()) name_the_input(source);
    return frame;
}

}  // namespace

Ref main(PyObject* module)
{
    // A mistyped setting ends the run before the agent has typed anything.
    if (!portal::check_settings() || !console::batch_started()) return {};

    Ref path_prompt = py::constant(kPathPrompt);
    if (!path_prompt) return {};
    Ref source_path = console::ask_path(path_prompt.get());
    if (!source_path) return {};

    Ref cookies = Ref::steal(PyDict_New());
    Ref empty = py::constant("");
    if (!cookies || !empty || !py::set_item(cookies.get(), "JSESSIONID", empty.get())) return {};
    Ref cookie_prompt = py::constant(console::kCookiePrompt);
    if (!cookie_prompt) return {};
    Ref cookie = console::ask_cookie(cookie_prompt.get());
    if (!cookie || !py::set_item(cookies.get(), "JSESSIONID", cookie.get())) return {};

    Ref start_time = now(module);
    if (!start_time) return {};
    Ref begin = py::constant(kBegin);
    if (!begin || !print_tuple({start_time.get(), begin.get()})) return {};

    Ref formed = result_path(module, source_path.get());
    if (!formed) return {};
    if (!input_can_be_read(source_path.get(), formed.get())) return {};
    // The batch owns the file it writes: a name another batch took meanwhile is not shared.
    py::HeldStop late;
    Ref res_path = workbook::claim(module, formed.get(), late);
    if (!res_path) return {};
    // The file exists from here on, so the run says where it is even when it was stopped meanwhile.
    if (!console::result_claimed(res_path.get()) || late) {
        if (late) late.raise();
        return {};
    }
    Ref init_function = ns::global(module, "init");
    if (!init_function) return {};
    Ref wk = py::call(init_function.get(), res_path.get());
    if (!wk) return {};

    Ref frame = read_input(module, source_path.get());
    if (!frame) return {};
    std::vector<Ref> phones;
    if (!phone_list(module, frame.get(), phones)) return {};
    if (!console::numbers_read(static_cast<Py_ssize_t>(phones.size()))) return {};

    console::Progress progress;
    if (!progress.open(static_cast<Py_ssize_t>(phones.size()))) return {};
    for (const Ref& phone : phones) {
        Ref get_res = ns::global(module, "get_res");
        if (!get_res) return {};
        Ref sheet = py::attr(wk.get(), "active");
        if (!sheet) return {};
        if (!py::call(get_res.get(), phone.get(), cookies.get(), wk.get(), sheet.get(), res_path.get())) return {};
        if (!progress.step()) return {};
    }
    if (!progress.close()) return {};

    Ref end_time = now(module);
    if (!end_time) return {};
    Ref elapsed = Ref::steal(PyNumber_Subtract(end_time.get(), start_time.get()));
    if (!elapsed) return {};
    Ref total_time = Ref::steal(PyObject_Str(elapsed.get()));
    Ref finish = py::constant(kFinish);
    if (!total_time || !finish || !print_tuple({end_time.get(), finish.get(), total_time.get()})) return {};
    return Ref::borrow(Py_None);
}

}  // namespace batch
