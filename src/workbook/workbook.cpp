// `init`, the result file a batch claims, the append of a result row and the safe save.
#include "workbook/workbook.hpp"
#include "workbook/draft.hpp"
#include "common/namespace.hpp"
#include "common/text.hpp"

#include <vector>

namespace workbook {
namespace {

constexpr const char* kHeader[] = {
    "手机号", "营销活动", "营销方式", "姓名", "主套餐", "入网时间",
    "余额", "用户状态", "近三个月均话费", "区县名称", "网格名称", "微网格名称",
};
constexpr Py_ssize_t kMostNames = 1000;  // "(2)" to "(999)" before a batch gives up

// Whether a draft was refused a name because a file has it: then the error is dropped, the name
// being somebody else's to keep.
bool name_taken()
{
    if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) return false;
    PyErr_Clear();
    return true;
}

// openpyxl.Workbook() with the header row on its active sheet.
Ref header_workbook(PyObject* module)
{
    Ref openpyxl = ns::global(module, "openpyxl");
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
    return workbook;
}

// "<path without .xlsx> (n).xlsx"
Ref numbered(PyObject* path, Py_ssize_t n)
{
    Ref suffix = py::constant(".xlsx");
    if (!suffix) return {};
    Py_ssize_t length = PyUnicode_GetLength(path);
    Py_ssize_t ends = PyUnicode_Tailmatch(path, suffix.get(), 0, length, 1);
    if (ends < 0) return {};
    Ref stem = Ref::steal(PyUnicode_Substring(path, 0, ends ? length - 5 : length));
    if (!stem) return {};
    return Ref::steal(PyUnicode_FromFormat("%U (%zd).xlsx", stem.get(), n));
}

// `text` without the characters a workbook cannot store (XML 1.0 allows no others; openpyxl refuses
// the control characters and writes the rest into a file that no longer opens): the same object
// when it has none.
Ref storable_text(PyObject* text)
{
    const Py_ssize_t length = PyUnicode_GetLength(text);
    Py_ssize_t first_bad = 0;
    while (first_bad < length && text::in_xml(PyUnicode_READ_CHAR(text, first_bad))) ++first_bad;
    if (first_bad == length) return Ref::borrow(text);
    std::vector<Py_UCS4> kept;
    kept.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (text::in_xml(c)) kept.push_back(c);
    }
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(),
                                                static_cast<Py_ssize_t>(kept.size())));
}

// Whether `sheet` is an openpyxl worksheet.
enum class [[nodiscard]] Sheet { Failed, Other, Worksheet };
Sheet kind_of(PyObject* sheet)
{
    Ref worksheet_type = py::import_attr("openpyxl.worksheet.worksheet", "Worksheet");
    int is = worksheet_type ? PyObject_IsInstance(sheet, worksheet_type.get()) : -1;
    return is < 0 ? Sheet::Failed : is ? Sheet::Worksheet : Sheet::Other;
}

// The rules for the texts of a row bound for a worksheet: characters it cannot store left out,
// and a text that the library would store as something else (a formula for "=1+1", an error for
// "#N/A" and the other error codes) stored as a text cell, so that nothing a portal answer holds
// can compute inside the agent's workbook or stand there as an error.
bool prepare_texts(PyObject* row, PyObject* sheet)
{
    Ref cell_type;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row); ++i) {
        PyObject* value = PyList_GET_ITEM(row, i);
        if (!PyUnicode_Check(value)) continue;
        Ref text = storable_text(value);
        if (!text) return false;
        if (text.get() != value && PyList_SetItem(row, i, Ref::borrow(text.get()).release()) < 0) return false;
        // The library takes every other text for a text: only these are asked about.
        if (PyUnicode_GetLength(text.get()) == 0) continue;
        Py_UCS4 first = PyUnicode_READ_CHAR(text.get(), 0);
        if (first != '=' && first != '#') continue;
        if (!cell_type) {
            Ref cells = Ref::steal(PyImport_ImportModule("openpyxl.cell.cell"));
            if (!cells) return false;
            cell_type = py::attr(cells.get(), "Cell");
            if (!cell_type) return false;
        }
        Ref cell = py::call(cell_type.get(), {sheet}, {{"value", text.get()}});
        if (!cell) return false;
        Ref typed = py::attr(cell.get(), "data_type");
        Ref text_type = py::constant("s");
        if (!typed || !text_type) return false;
        int is_text = PyObject_RichCompareBool(typed.get(), text_type.get(), Py_EQ);
        if (is_text < 0) return false;
        if (is_text) continue;
        if (PyObject_SetAttrString(cell.get(), "data_type", text_type.get()) < 0) return false;
        if (PyList_SetItem(row, i, cell.release()) < 0) return false;
    }
    return true;
}

}  // namespace

Ref init(PyObject* module, PyObject* res_path)
{
    Ref os = ns::global(module, "os");
    if (!os) return {};
    Ref os_path = py::attr(os.get(), "path");
    if (!os_path) return {};
    Ref exists = py::call_method(os_path.get(), "exists", res_path);
    if (!exists) return {};
    int present = PyObject_IsTrue(exists.get());
    if (present < 0) return {};

    if (!present) {
        Ref workbook = header_workbook(module);
        if (!workbook) return {};
        Target target = names_a_file(res_path);
        if (target == Target::Failed) return {};
        if (target == Target::Other) {
            if (!py::call_method(workbook.get(), "save", res_path)) return {};
        }
        else {
            Draft draft(module);
            Drafted drafted = draft.write(workbook.get(), res_path);
            if (drafted == Drafted::Failed) return {};
            if (drafted == Drafted::Written) {
                // Put in place only under a name still free: a file that appeared meanwhile is
                // somebody's result workbook, and is opened below like any existing one.
                py::Finished placed = draft.place_new(res_path);
                if (placed.has_failed() && !name_taken()) return {};
                if (!placed.go_on()) return {};
            }
        }
    }

    Ref openpyxl = ns::global(module, "openpyxl");
    if (!openpyxl) return {};
    return py::call_method(openpyxl.get(), "load_workbook", res_path);
}

Claimed claim(PyObject* module, PyObject* res_path)
{
    Ref workbook = header_workbook(module);
    if (!workbook) return {py::Finished::failed()};
    Draft draft(module);
    Drafted drafted = draft.write(workbook.get(), res_path);
    if (drafted == Drafted::Failed) return {py::Finished::failed()};
    // A workbook whose save writes nothing claims nothing; `init` then makes the file.
    if (drafted == Drafted::Nothing) return {py::Finished::done(), Ref::borrow(res_path)};
    return place_free(draft, res_path);
}

Ref free_name_candidate(PyObject* path, Py_ssize_t n) { return n == 1 ? Ref::borrow(path) : numbered(path, n); }

Claimed place_free(Draft& draft, PyObject* path)
{
    for (Py_ssize_t n = 1; n < kMostNames; ++n) {
        Ref candidate = free_name_candidate(path, n);
        if (!candidate) return {py::Finished::failed()};
        py::Finished placed = draft.place_new(candidate.get());
        if (!placed.has_failed()) return {std::move(placed), std::move(candidate)};
        if (!name_taken()) return {py::Finished::failed()};
    }
    PyErr_Format(PyExc_FileExistsError, "no free name for a workbook beside %R", path);
    return {py::Finished::failed()};
}

Storable first_unstorable(PyObject* sheet, PyObject* row)
{
    if (PyList_CheckExact(sheet)) return {Storable::All};
    Sheet kind = kind_of(sheet);
    if (kind != Sheet::Worksheet) return {kind == Sheet::Failed ? Storable::Failed : Storable::All};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row); ++i) {
        PyObject* value = PyList_GET_ITEM(row, i);
        if (PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value) || PyAnySet_Check(value))
            return {Storable::Refused, i};
    }
    return {Storable::All};
}

bool append(PyObject* sheet, PyObject* row)
{
    if (PyList_CheckExact(sheet)) return PyList_Append(sheet, row) == 0;
    Sheet kind = kind_of(sheet);
    if (kind == Sheet::Failed) return false;
    if (kind == Sheet::Worksheet && !prepare_texts(row, sheet)) return false;
    return static_cast<bool>(py::call_method(sheet, "append", row));
}

py::Finished save(PyObject* workbook, PyObject* res_path, SaveObserver* observer)
{
    if (observer && !observer->before_save(workbook)) return py::Finished::failed();
    Target target = names_a_file(res_path);
    if (target == Target::Failed) return py::Finished::failed();
    if (target == Target::Other)
        return py::call_method(workbook, "save", res_path) ? py::Finished::done() : py::Finished::failed();
    Draft draft;
    switch (draft.write(workbook, res_path)) {
    case Drafted::Failed: return py::Finished::failed();
    case Drafted::Nothing: return py::Finished::done();
    case Drafted::Written: break;
    }
    return draft.replace(res_path);
}

}  // namespace workbook
