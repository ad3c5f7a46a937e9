// `main`: the console dialogue, the result workbook claimed for the run, the phone list read
// from the input spreadsheet (input.cpp), and each number handed to `get_res` by name.
#include "batch/batch.hpp"
#include "batch/input.hpp"
#include "common/namespace.hpp"
#include "console/console.hpp"
#include "portal/portal.hpp"
#include "records/records.hpp"
#include "workbook/workbook.hpp"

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

}  // namespace

Ref main(PyObject* module)
{
    // A mistyped setting ends the run before the agent has typed anything.
    if (!portal::check_settings() || !records::batch_started()) return {};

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
    workbook::Claimed claimed = workbook::claim(module, formed.get());
    if (claimed.finished.has_failed()) return {};
    // The file exists from here on, so the run says where it is even when it was stopped meanwhile.
    if (!records::result_claimed(claimed.path.get()) || !claimed.finished.go_on()) return {};
    Ref res_path = std::move(claimed.path);
    Ref init_function = ns::global(module, "init");
    if (!init_function) return {};
    Ref wk = py::call(init_function.get(), res_path.get());
    if (!wk) return {};

    std::vector<Ref> phones;
    if (!read_phones(module, source_path.get(), phones)) return {};
    if (!records::numbers_read(static_cast<Py_ssize_t>(phones.size()))) return {};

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
