// `main`: the console dialogue, the result workbook claimed for the run, the phone list read
// from the input spreadsheet (input.cpp), and each number handed to `get_res` by name.
#include "batch/batch.hpp"
#include "batch/flight.hpp"
#include "batch/input.hpp"
#include "batch/resume.hpp"
#include "common/namespace.hpp"
#include "common/state.hpp"
#include "console/console.hpp"
#include "portal/portal.hpp"
#include "records/records.hpp"
#include "workbook/workbook.hpp"

#include <string>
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

// The cookie prompt and the start line, which every batch begins with; the cookie mapping, and
// the start time in `start_time`.
Ref begin(PyObject* module, Ref& start_time)
{
    Ref cookies = Ref::steal(PyDict_New());
    Ref empty = py::constant("");
    if (!cookies || !empty || !py::set_item(cookies.get(), "JSESSIONID", empty.get())) return {};
    Ref cookie_prompt = py::constant(console::kCookiePrompt);
    if (!cookie_prompt) return {};
    Ref cookie = console::ask_cookie(cookie_prompt.get());
    if (!cookie && PyErr_ExceptionMatches(PyExc_EOFError)) records::input_ended("cookie");
    if (!cookie || !py::set_item(cookies.get(), "JSESSIONID", cookie.get())) return {};

    start_time = now(module);
    if (!start_time) return {};
    Ref begin_text = py::constant(kBegin);
    if (!begin_text || !print_tuple({start_time.get(), begin_text.get()})) return {};
    return cookies;
}

// What the phone list may hold by mistake, told before the batch begins: a first cell with no
// digit (a header row left in) and numbers that occur more than once. Each is looked up all the
// same, as the list says.
bool tell_quirks(const std::vector<Ref>& phones)
{
    if (phones.empty()) return true;
    PyObject* first = phones.front().get();
    if (PyUnicode_Check(first)) {
        bool digit = false;
        const Py_ssize_t length = PyUnicode_GetLength(first);
        for (Py_ssize_t i = 0; i < length && !digit; ++i) digit = Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(first, i));
        if (!digit && !records::header_left_in(first)) return false;
    }
    Ref seen = Ref::steal(PyDict_New());
    if (!seen) return false;
    for (const Ref& phone : phones) {
        PyObject* count = PyDict_GetItemWithError(seen.get(), phone.get());  // borrowed
        if (!count && PyErr_Occurred()) return false;
        Ref next = Ref::steal(PyLong_FromSsize_t(count ? PyLong_AsSsize_t(count) + 1 : 1));
        if (!next || PyDict_SetItem(seen.get(), phone.get(), next.get()) < 0) return false;
    }
    constexpr Py_ssize_t kShown = 3;
    Ref repeated = Ref::steal(PyDict_New());
    if (!repeated) return false;
    Py_ssize_t count = 0;
    Py_ssize_t at = 0;
    PyObject* phone;
    PyObject* times;
    while (PyDict_Next(seen.get(), &at, &phone, &times)) {
        if (PyLong_AsSsize_t(times) < 2) continue;
        if (++count <= kShown && PyDict_SetItem(repeated.get(), phone, times) < 0) return false;
    }
    return count == 0 || records::numbers_repeated(count, repeated.get());
}

// How many rows the sheet holds in memory, the header's included: 2 (more than a header) for a
// sheet this cannot tell, which is then never taken for an empty one.
Py_ssize_t rows_in(PyObject* workbook)
{
    Ref sheet = py::attr(workbook, "active");
    if (sheet && PyList_Check(sheet.get())) return PyList_GET_SIZE(sheet.get());
    Ref rows = sheet ? py::attr(sheet.get(), "max_row") : Ref();
    Py_ssize_t count = rows && PyLong_Check(rows.get()) ? PyLong_AsSsize_t(rows.get()) : 2;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        count = 2;
    }
    return count;
}

// The result this run made, with its journal, removed again: the run ended before it committed
// any number, so the file holds its header alone and would only be debris to clean up. A file a
// row was saved into is kept, whatever happened to its number.
void take_back(Run& run)
{
    ErrorAside ending;  // what ended the run is what it reports; a failure here changes nothing
    if (run.ledger.saved_a_row() || (run.wk && rows_in(run.wk.get()) > 1)) return;
    run.ledger.discard();
    run.wk = Ref();
    PyObject* os = process::loaded(process::state().os);
    Ref removed = os ? py::call_method(os, "remove", run.res_path.get()) : Ref();
    if (removed) records::result_removed(run.res_path.get());
    PyErr_Clear();
}

// A new batch: the input's path asked for, the result claimed and made, the input read, and the
// record of the batch's progress begun; the cookie mapping, as `begin` gives it.
Ref start(PyObject* module, Run& run, Ref& start_time)
{
    Ref path_prompt = py::constant(kPathPrompt);
    if (!path_prompt) return {};
    Ref source_path = console::ask_path(path_prompt.get());
    if (!source_path && PyErr_ExceptionMatches(PyExc_EOFError)) records::input_ended("path");
    if (!source_path) return {};
    const char* what = nullptr;
    if (!input_can_be_read(module, source_path.get(), what)) {
        if (!py::stop_requested()) records::input_unreadable(source_path.get(), what);
        return {};
    }
    Ref cookies = begin(module, start_time);
    if (!cookies) return {};

    Ref formed = result_path(module, source_path.get());
    if (!formed) return {};
    // The batch owns the file it writes: a name another batch took meanwhile is not shared.
    workbook::Claimed claimed = workbook::claim(module, formed.get());
    if (claimed.finished.has_failed()) return {};
    run.res_path = std::move(claimed.path);
    run.fresh = true;
    // The file exists from here on, so the run says where it is even when it was stopped meanwhile.
    if (!records::result_claimed(run.res_path.get()) || !claimed.finished.go_on()) return {};
    Ref init_function = ns::global(module, "init");
    if (!init_function) return {};
    run.wk = py::call(init_function.get(), run.res_path.get());
    if (!run.wk) return {};
    if (!run.ledger.begin(run.wk.get(), run.res_path.get())) return {};

    // The record names the input by its content, read before and after the phone list: an input
    // changed while it was read would give the list and the record two different files.
    ledger::Input before, after;
    bool known = run.ledger.recording() &&
                 ledger::identify(source_path.get(), before) == ledger::Identified::Identified;
    if (run.ledger.recording() && !known && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) return {};
        PyErr_Clear();  // the reading below names what is wrong with the input
    }
    // Looked at again as it is read: the cookie prompt may have waited long enough for another
    // program to put something else at its name.
    if (!input_can_be_read(module, source_path.get(), what)) {
        if (!py::stop_requested()) records::input_unreadable(source_path.get(), what);
        return {};
    }
    if (!read_phones(module, source_path.get(), run.phones)) {
        if (!py::stop_requested()) records::input_unreadable(source_path.get(), what_input_is(source_path.get()));
        return {};
    }
    if (!records::numbers_read(static_cast<Py_ssize_t>(run.phones.size())) || !tell_quirks(run.phones)) return {};
    if (!run.ledger.recording()) return cookies;
    ledger::Identified identified = ledger::identify(source_path.get(), after);
    bool no_file = identified == ledger::Identified::NotAFile ||
                   (identified == ledger::Identified::Failed && PyErr_ExceptionMatches(PyExc_FileNotFoundError));
    if (!known && no_file) {
        // A `pd` of the caller's read what no regular file holds, before or after: there is no
        // input a resume could find again, and the batch goes on without a record, as it may.
        PyErr_Clear();
        run.ledger.discard();
        return cookies;
    }
    if (identified == ledger::Identified::Failed) return {};
    ledger::Same same = known && identified == ledger::Identified::Identified ? ledger::same_content(before, after)
                                                                               : ledger::Same::Differs;
    if (same == ledger::Same::Failed) return {};
    if (same == ledger::Same::Differs) {
        // Named as it was found, on either side of the read: a file that became a pipe is known by
        // its name before.
        PyObject* named = after.path ? after.path.get() : before.path ? before.path.get() : source_path.get();
        PyErr_Format(PyExc_ValueError, "the input %R changed while it was read", named);
        records::refused("input changing", run.res_path.get(), named);
        return {};
    }
    ledger::Verdict made = run.ledger.make_journal();
    if (made.kind == ledger::Verdict::Refused) records::refused(made.refusal, run.res_path.get(), made.about.get());
    if (made.kind != ledger::Verdict::Done) return {};
    py::Finished recorded = run.ledger.record(after, static_cast<Py_ssize_t>(run.phones.size()));
    if (recorded.has_failed() || !records::progress_recorded(run.res_path.get()) || !recorded.go_on()) return {};
    return cookies;
}

// Each number not done yet handed over, and the batch's end recorded.
bool go_through(PyObject* module, Run& run, PyObject* cookies, const Pace& pace)
{
    if (!go_through_numbers(module, run, cookies, pace)) return false;
    bool recording = run.ledger.recording();
    py::Finished finished = run.ledger.finish(run.phones);
    if (finished.has_failed()) return false;
    if (recording) {
        Ref totals = ledger::as_dict(run.ledger.totals());
        PyObject* given_up = run.ledger.given_up();
        if (!totals || !records::batch_finished(run.res_path.get(), totals.get(), given_up ? given_up : Py_None))
            return false;
    }
    return finished.go_on();
}

}  // namespace

Ref main(PyObject* module)
{
    // A mistyped setting ends the run before the agent has typed anything.
    Ref resumed;
    Pace pace;
    if (!portal::check_settings() || !resume_setting(resumed) || !read_pace(pace)) return {};
    portal::new_run();
    if (!records::batch_started()) return {};

    Run run;
    Ref start_time;
    Ref cookies;
    if (resumed) {
        Reopened reopened = reopen(module, resumed.get(), run);
        if (reopened == Reopened::Failed) return {};
        if (reopened == Reopened::Finished) return Ref::borrow(Py_None);
        // A portal that answered the batch before its stop is waited out from the first number, as
        // it was then; at another address it may be one that never answers.
        std::string address;
        if (!portal::address(address)) return {};
        if (run.ledger.answered_before(address)) portal::note_answered();
        cookies = begin(module, start_time);
        Ref before = cookies ? ledger::as_dict(run.ledger.before()) : Ref();
        if (!before || !records::result_claimed(run.res_path.get()) ||
            !records::numbers_read(static_cast<Py_ssize_t>(run.phones.size())) ||
            !records::numbers_skipped(run.done, before.get()) || !records::progress_recorded(run.res_path.get()))
            return {};
    }
    else {
        cookies = start(module, run, start_time);
    }
    if (!cookies || !go_through(module, run, cookies.get(), pace)) {
        if (run.fresh) take_back(run);
        return {};
    }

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
