// `get_res`: one phone number through the four queries and, when all of them succeed, one
// result row appended to the sheet and the workbook saved at once.
#include "pipeline/pipeline.hpp"
#include "batch/batch.hpp"
#include "module/module.hpp"
#include "portal/portal.hpp"

namespace pipeline {
namespace {

constexpr char kCaseFilter[] = "膨胀";
constexpr char kCaseEdition[] = "无忧版";
constexpr char kStars[] = "***********************************";
constexpr char kCookiePrompt[] = "请输入状态码：";
constexpr char kUserAgent[] =
    "Mozilla/5.0 (Linux; Android 10; CDY-TN00 Build/HUAWEICDY-TN00; wv) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Version/4.0 Chrome/88.0.4324.93 Mobile Safari/537.36";
constexpr char kBackupSuffix[] = ".bak";
constexpr long kLoginPauseSeconds = 10;

const char* const kDetailsColumns[] = {"user_status_name", "three_avg_total_fee", "city_code", "area_code", "grid_code"};

Ref header_mapping()
{
    Ref headers = Ref::steal(PyDict_New());
    if (!headers) return {};
    Ref host = portal::host_and_port();
    Ref keep_alive = py::constant("keep-alive");
    Ref agent = py::constant(kUserAgent);
    if (!host || !keep_alive || !agent) return {};
    if (!py::set_item(headers.get(), "Host", host.get()) ||
        !py::set_item(headers.get(), "Connection", keep_alive.get()) ||
        !py::set_item(headers.get(), "User-Agent", agent.get()))
        return {};
    return headers;
}

bool need_more(Py_ssize_t got)
{
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    return false;
}

bool too_many()
{
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return false;
}

// `sign, payload = value`, with the length read directly from an exact tuple or list and any
// other value iterated.
bool unpack(PyObject* value, Ref& sign, Ref& payload)
{
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
        if (size > 2) return too_many();
        if (size < 2) return need_more(size);
        sign = Ref::borrow(PySequence_Fast_GET_ITEM(value, 0));
        payload = Ref::borrow(PySequence_Fast_GET_ITEM(value, 1));
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) return false;
    Ref* slots[] = {&sign, &payload};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        *slots[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*slots[i]) return PyErr_Occurred() ? false : need_more(i);
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) return too_many();
    return !PyErr_Occurred();
}

// Calls the query bound under `name` at this moment and unpacks its result pair.
// Returns the flag's truth (0 or 1), or -1 with an exception set.
template <class... A>
int ask(PyObject* module, const char* name, Ref& payload, A... args)
{
    Ref query = module::global(module, name);
    if (!query) return -1;
    Ref result = py::call(query.get(), args...);
    if (!result) return -1;
    Ref sign;
    if (!unpack(result.get(), sign, payload)) return -1;
    return PyObject_IsTrue(sign.get());
}

// value[:-6], refused like a type without item access is when there is nothing to slice.
Ref without_last_six(PyObject* value)
{
    PyMappingMethods* mapping = Py_TYPE(value)->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(value)->tp_name);
        return {};
    }
    Ref end = Ref::steal(PyLong_FromLong(-6));
    if (!end) return {};
    Ref slice = Ref::steal(PySlice_New(nullptr, end.get(), nullptr));
    if (!slice) return {};
    return Ref::steal(PyObject_GetItem(value, slice.get()));
}

Ref fee_in_units(PyObject* fee)
{
    Ref number = Ref::steal(PyNumber_Float(fee));
    if (!number) return {};
    return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(number.get()) / 100.0));
}

// The first case, in list order, whose name holds both words; the scan reads nothing behind it.
// Sets `chosen` to the case, or leaves it as the empty text when there is none.
bool choose_case(PyObject* cases, Ref& chosen)
{
    Py_ssize_t count = PyObject_Length(cases);
    if (count < 0) return false;
    Ref filter = py::constant(kCaseFilter);
    Ref edition = py::constant(kCaseEdition);
    if (!filter || !edition) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) return false;
        Ref entry = Ref::steal(PyObject_GetItem(cases, index.get()));
        if (!entry) return false;
        Ref name = py::item(entry.get(), "mkname");
        if (!name) return false;
        int has_filter = PySequence_Contains(name.get(), filter.get());
        if (has_filter < 0) return false;
        if (!has_filter) continue;
        // The name is read again from the list, not reused.
        entry = Ref::steal(PyObject_GetItem(cases, index.get()));
        if (!entry) return false;
        name = py::item(entry.get(), "mkname");
        if (!name) return false;
        int has_edition = PySequence_Contains(name.get(), edition.get());
        if (has_edition < 0) return false;
        if (has_edition) {
            chosen = std::move(entry);
            return true;
        }
    }
    return true;
}

// A text that a spreadsheet program would run as a formula is stored as a text cell, so
// nothing a portal answer holds can compute inside the agent's workbook.
bool keep_texts_as_text(PyObject* row, PyObject* sheet)
{
    Ref cell_type;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row); ++i) {
        PyObject* value = PyList_GET_ITEM(row, i);
        if (!PyUnicode_Check(value) || PyUnicode_GetLength(value) == 0 || PyUnicode_READ_CHAR(value, 0) != '=')
            continue;
        if (!cell_type) {
            Ref worksheets = Ref::steal(PyImport_ImportModule("openpyxl.worksheet.worksheet"));
            if (!worksheets) return false;
            Ref worksheet_type = py::attr(worksheets.get(), "Worksheet");
            if (!worksheet_type) return false;
            int is_sheet = PyObject_IsInstance(sheet, worksheet_type.get());
            if (is_sheet <= 0) return is_sheet == 0;  // another kind of sheet takes the row as it is
            Ref cells = Ref::steal(PyImport_ImportModule("openpyxl.cell.cell"));
            if (!cells) return false;
            cell_type = py::attr(cells.get(), "Cell");
            if (!cell_type) return false;
        }
        Ref cell = py::call(cell_type.get(), {sheet}, {{"value", value}});
        Ref text_type = py::constant("s");
        if (!cell || !text_type || PyObject_SetAttrString(cell.get(), "data_type", text_type.get()) < 0)
            return false;
        if (PyList_SetItem(row, i, cell.release()) < 0) return false;
    }
    return true;
}

bool append_row(PyObject* sheet, PyObject* row)
{
    if (PyList_CheckExact(sheet)) return PyList_Append(sheet, row) == 0;
    if (!keep_texts_as_text(row, sheet)) return false;
    return static_cast<bool>(py::call_method(sheet, "append", row));
}

// Whether `res_path` names a file on disk that can be moved aside: a text, bytes or path
// object. Anything else (a caller's own workbook may save to whatever it is handed) goes to
// `save` untouched.
int names_a_file(PyObject* os, PyObject* res_path)
{
    if (PyUnicode_Check(res_path) || PyBytes_Check(res_path)) return 1;
    Ref path_like = py::attr(os, "PathLike");
    return path_like ? PyObject_IsInstance(res_path, path_like.get()) : -1;
}

// Saves the workbook without putting the rows saved before at risk: the file already there is
// moved aside first, and moved back when the save fails half-way (a full disk, Ctrl-C).
// The interpreter's own `os` does this, not the one bound in the namespace: the backup is no
// part of what a substitute `os` is there to observe.
bool save(PyObject* workbook, PyObject* res_path)
{
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return false;
    int is_path = names_a_file(os.get(), res_path);
    if (is_path < 0) return false;
    int had_file = 0;
    if (is_path) {
        Ref os_path = py::attr(os.get(), "path");
        if (!os_path) return false;
        Ref is_file = py::call_method(os_path.get(), "isfile", res_path);
        if (!is_file) return false;
        had_file = PyObject_IsTrue(is_file.get());
        if (had_file < 0) return false;
    }

    Ref backup;
    if (had_file) {
        Ref path = Ref::steal(PyOS_FSPath(res_path));
        if (!path) return false;
        Ref suffix = PyBytes_Check(path.get()) ? Ref::steal(PyBytes_FromString(kBackupSuffix)) : py::constant(kBackupSuffix);
        if (!suffix) return false;
        backup = Ref::steal(PyNumber_Add(path.get(), suffix.get()));
        if (!backup || !py::call_method(os.get(), "replace", res_path, backup.get())) return false;
    }
    if (!py::call_method(workbook, "save", res_path)) {
        if (backup) {
            ErrorAside failure;
            if (!py::call_method(os.get(), "replace", backup.get(), res_path)) {
                // The saved rows are still safe, under the backup's name: say where. Why the
                // move failed matters less than that, and is dropped.
                PyErr_Clear();
                Ref note = Ref::steal(PyUnicode_FromFormat("the rows saved before are kept in %R", backup.get()));
                PyObject* error = failure.value();
                if (note && error) Ref added = py::call_method(error, "add_note", note.get());
            }
        }
        return false;
    }
    return !backup || static_cast<bool>(py::call_method(os.get(), "remove", backup.get()));
}

// Prints the notice, stores the new session cookie in the caller's mapping and pauses.
bool login_dialogue(PyObject* module, PyObject* message, PyObject* cookies)
{
    batch::DialogueAside aside;
    Ref stars = py::constant(kStars);
    if (!stars || !module::print(stars.get()) || !module::print(stars.get()) || !module::print(message)) return false;
    Ref prompt = py::constant(kCookiePrompt);
    if (!prompt) return false;
    Ref answer = batch::read_secret(prompt.get());
    if (!answer) return false;
    Ref cookie = py::call_method(answer.get(), "strip");
    Ref key = py::constant("JSESSIONID");
    if (!cookie || !key || PyObject_SetItem(cookies, key.get(), cookie.get()) < 0) return false;
    Ref time = module::global(module, "time");
    if (!time) return false;
    Ref pause = Ref::steal(PyLong_FromLong(kLoginPauseSeconds));
    return pause && py::call_method(time.get(), "sleep", pause.get());
}

// The chain once the subscriber is found: case, means, details, then the row.
Ref found(PyObject* module, PyObject* phone, PyObject* phone_res, PyObject* headers, PyObject* cookies,
          PyObject* wk, PyObject* ws, PyObject* res_path)
{
    Ref none = Ref::borrow(Py_None);
    Ref filter = py::constant(kCaseFilter);
    if (!filter) return {};
    Ref activity_res;
    int sign = ask(module, "query_activity", activity_res, phone, filter.get(), headers, cookies);
    if (sign <= 0) return sign < 0 ? Ref() : std::move(none);

    Ref target_activity = py::constant("");
    if (!target_activity || !choose_case(activity_res.get(), target_activity)) return {};
    Ref nothing = py::constant("");
    if (!nothing) return {};
    int no_case = PyObject_RichCompareBool(target_activity.get(), nothing.get(), Py_EQ);
    if (no_case < 0) return {};
    if (no_case) return none;

    Ref means_res;
    sign = ask(module, "query_means", means_res, phone, target_activity.get(), headers, cookies);
    if (sign < 0) return {};

    // The row's first seven values are taken before the means' flag is looked at, so a record
    // that lacks one of them raises even for a number that would give no row.
    Ref mkname = py::item(target_activity.get(), "mkname");
    if (!mkname) return {};
    Ref name = py::item(phone_res, "CUST_NAME");
    if (!name) return {};
    Ref plan = py::item(phone_res, "PROD_PRC_NAME");
    if (!plan) return {};
    Ref open_time = py::item(phone_res, "OPEN_TIME");
    if (!open_time) return {};
    Ref joined = without_last_six(open_time.get());
    if (!joined) return {};
    Ref raw_fee = py::item(phone_res, "CUR_FEE");
    if (!raw_fee) return {};
    Ref fee = fee_in_units(raw_fee.get());
    if (!fee) return {};
    Ref phone_details =
        py::list({phone, mkname.get(), means_res.get(), name.get(), plan.get(), joined.get(), fee.get()});
    if (!phone_details) return {};
    if (sign == 0) return none;

    Ref details_res;
    sign = ask(module, "query_details", details_res, phone, headers, cookies);
    if (sign <= 0) return sign < 0 ? Ref() : std::move(none);
    for (const char* column : kDetailsColumns) {
        Ref value = py::item(details_res.get(), column);
        if (!value || PyList_Append(phone_details.get(), value.get()) < 0) return {};
    }

    if (!append_row(ws, phone_details.get())) return {};
    if (!save(wk, res_path)) return {};
    if (!batch::note_row_saved()) return {};
    return none;
}

}  // namespace

Ref get_res(PyObject* module, PyObject* phone, PyObject* cookies, PyObject* wk, PyObject* ws, PyObject* res_path)
{
    Ref expired = py::constant(portal::kLoginExpired);
    if (!expired) return {};
    // A number that meets an expired login is tried once more with the new cookie, so the
    // dialogue loses no number; a second refusal gives it up, so no number can hold the batch.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Ref headers = header_mapping();
        if (!headers) return {};
        Ref phone_res;
        int sign = ask(module, "query_phone", phone_res, phone, headers.get(), cookies);
        if (sign < 0) return {};
        if (sign) return found(module, phone, phone_res.get(), headers.get(), cookies, wk, ws, res_path);
        int login_expired = PyObject_RichCompareBool(phone_res.get(), expired.get(), Py_EQ);
        if (login_expired < 0) return {};
        if (!login_expired) break;
        if (!login_dialogue(module, phone_res.get(), cookies)) return {};
    }
    return Ref::borrow(Py_None);
}

}  // namespace pipeline
