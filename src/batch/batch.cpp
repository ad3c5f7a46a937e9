// `main`, the console batch, and `init`, which creates or opens the result workbook.
#include "batch/batch.hpp"
#include "batch/progress.hpp"
#include "module/module.hpp"

#include <cmath>
#include <vector>

namespace batch {
namespace {

constexpr const char* kHeader[] = {
    "手机号", "营销活动", "营销方式", "姓名", "主套餐", "入网时间",
    "余额", "用户状态", "近三个月均话费", "区县名称", "网格名称", "微网格名称",
};
constexpr char kPathPrompt[] = "请输入excel文件路径:";
constexpr char kCookiePrompt[] = "请输入状态码：";
constexpr char kBegin[] = "Begin-----------------------";
constexpr char kFinish[] = "Finish-----------------------共耗时";
constexpr char kStampFormat[] = "%Y%m%d %H-%M-%S";

// datetime.datetime.now(), the names looked up anew each time.
Ref now(PyObject* module)
{
    Ref datetime = module::global(module, "datetime");
    if (!datetime) return {};
    Ref type = py::attr(datetime.get(), "datetime");
    if (!type) return {};
    return py::call_method(type.get(), "now");
}

bool print_tuple(std::initializer_list<PyObject*> items)
{
    Ref line = py::tuple(items);
    return line && module::print(line.get());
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

// A cell the spreadsheet library reads as missing: no number to look up.
int is_missing(PyObject* module, PyObject* cell)
{
    if (cell == Py_None) return 1;
    if (PyUnicode_Check(cell) || PyLong_Check(cell)) return 0;
    if (PyFloat_Check(cell)) return std::isnan(PyFloat_AS_DOUBLE(cell)) ? 1 : 0;
    Ref pd = module::global(module, "pd");
    if (!pd) return -1;
    Ref answer = py::call_method(pd.get(), "isna", cell);
    if (!answer) return -1;
    return answer.get() == Py_True ? 1 : 0;
}

// A number kept as a number reaches the pipeline as its digits: the library reads a column
// with an empty cell as floats, and 13800000000.0 is no phone number.
Ref phone_text(PyObject* cell)
{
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

// The first column's cells as text, in sheet order; missing cells left out.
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
        phones.push_back(std::move(text));
    }
    return !PyErr_Occurred();
}

}  // namespace

Ref read_secret(PyObject* prompt)
{
    int terminal = is_terminal("stdin");
    if (terminal < 0) return {};
    if (!terminal) return py::call(module::input(), prompt);
    Ref getpass = Ref::steal(PyImport_ImportModule("getpass"));
    if (!getpass) return {};
    return py::call_method(getpass.get(), "getpass", prompt);
}

Ref init(PyObject* module, PyObject* res_path)
{
    Ref os = module::global(module, "os");
    if (!os) return {};
    Ref os_path = py::attr(os.get(), "path");
    if (!os_path) return {};
    Ref exists = py::call_method(os_path.get(), "exists", res_path);
    if (!exists) return {};
    int present = PyObject_IsTrue(exists.get());
    if (present < 0) return {};

    if (!present) {
        Ref openpyxl = module::global(module, "openpyxl");
        if (!openpyxl) return {};
        Ref workbook = py::call_method(openpyxl.get(), "Workbook");
        if (!workbook) return {};
        Ref sheet = py::attr(workbook.get(), "active");
        if (!sheet) return {};
        Ref header = Ref::steal(PyList_New(0));
        if (!header) return {};
        for (const char* title : kHeader) {
            Ref text = py::constant(title);
            if (!text || PyList_Append(header.get(), text.get()) < 0) return {};
        }
        if (!py::call_method(sheet.get(), "append", header.get())) return {};
        if (!py::call_method(workbook.get(), "save", res_path)) return {};
    }

    Ref openpyxl = module::global(module, "openpyxl");
    if (!openpyxl) return {};
    return py::call_method(openpyxl.get(), "load_workbook", res_path);
}

Ref main(PyObject* module)
{
    Ref path_prompt = py::constant(kPathPrompt);
    if (!path_prompt) return {};
    Ref source_path = py::call(module::input(), path_prompt.get());
    if (!source_path) return {};

    Ref cookies = Ref::steal(PyDict_New());
    Ref empty = py::constant("");
    if (!cookies || !empty || !py::set_item(cookies.get(), "JSESSIONID", empty.get())) return {};
    Ref cookie_prompt = py::constant(kCookiePrompt);
    if (!cookie_prompt) return {};
    Ref answer = read_secret(cookie_prompt.get());
    if (!answer) return {};
    Ref cookie = py::call_method(answer.get(), "strip");
    if (!cookie || !py::set_item(cookies.get(), "JSESSIONID", cookie.get())) return {};

    Ref start_time = now(module);
    if (!start_time) return {};
    Ref begin = py::constant(kBegin);
    if (!begin || !print_tuple({start_time.get(), begin.get()})) return {};

    Ref res_path = result_path(module, source_path.get());
    if (!res_path) return {};
    Ref init_function = module::global(module, "init");
    if (!init_function) return {};
    Ref wk = py::call(init_function.get(), res_path.get());
    if (!wk) return {};

    Ref pd = module::global(module, "pd");
    if (!pd) return {};
    Ref read_excel = py::attr(pd.get(), "read_excel");
    if (!read_excel) return {};
    Ref frame = py::call(read_excel.get(), {source_path.get()}, {{"header", Py_None}});
    if (!frame) return {};
    std::vector<Ref> phones;
    if (!phone_list(module, frame.get(), phones)) return {};

    Progress progress;
    if (!progress.open(static_cast<Py_ssize_t>(phones.size()))) return {};
    for (const Ref& phone : phones) {
        Ref get_res = module::global(module, "get_res");
        if (!get_res) return {};
        Ref sheet = py::attr(wk.get(), "active");
        if (!sheet) return {};
        if (!py::call(get_res.get(), phone.get(), cookies.get(), wk.get(), sheet.get(), res_path.get()))
            return {};
        if (!progress.step()) return {};
    }
    progress.close();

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
