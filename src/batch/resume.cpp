// Resuming a batch from its result workbook: the result and its journal held, the record read and
// checked against the input as it is now, the numbers already done counted.
#include "batch/resume.hpp"
#include "batch/input.hpp"
#include "workbook/draft.hpp"
#include "common/namespace.hpp"
#include "common/state.hpp"
#include "portal/settings.hpp"
#include "records/records.hpp"

#include <cerrno>
#include <cstdlib>

namespace batch {
namespace {

constexpr char kResumeVariable[] = "VORLEK_RESUME";

// The refusal is told to the application by its id; the exception tells a library caller.
Reopened refuse(const char* reason, PyObject* res_path, PyObject* file = nullptr)
{
    records::refused(reason, res_path, file);
    return Reopened::Failed;
}

Reopened refuse(const ledger::Verdict& step, PyObject* res_path)
{
    if (step.kind == ledger::Verdict::Refused) return refuse(step.refusal, res_path, step.about.get());
    return Reopened::Failed;
}

// Whether the input the record names holds, as it is now, what the batch read; false with an
// exception set, a refusal when it is gone, no regular file or changed. Nothing of a file of
// another size is read, and nothing of one that is no regular file is even waited for.
bool same_input(const ledger::Record& record, PyObject* res_path)
{
    ledger::Input now;
    PyObject* path = record.input.path.get();
    switch (ledger::identify(path, now, record.input.size.get())) {
    case ledger::Identified::Failed:
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) records::refused("input missing", res_path, path);
        return false;
    case ledger::Identified::NotAFile:
        PyErr_Format(PyExc_ValueError, "the input %R is not a regular file", path);
        records::refused("input not a file", res_path, path);
        return false;
    case ledger::Identified::OtherSize: break;
    case ledger::Identified::Identified: {
        ledger::Same same = ledger::same_content(now, record.input);
        if (same != ledger::Same::Differs) return same == ledger::Same::Same;
        break;
    }
    }
    PyErr_Format(PyExc_ValueError, "the input %R is not the one the batch that made %R read", path, res_path);
    records::refused("input changed", res_path, path);
    return false;
}

// The workbook of the numbers a finished batch gave up, beside its result: null when none.
Ref given_up_beside(PyObject* res_path, const ledger::Record& record)
{
    if (!record.given_up) return Ref::borrow(Py_None);
    PyObject* os = process::loaded(process::state().os);
    Ref os_path = os ? py::attr(os, "path") : Ref();
    Ref folder = os_path ? py::call_method(os_path.get(), "dirname", res_path) : Ref();
    return folder ? py::call_method(os_path.get(), "join", folder.get(), record.given_up.get()) : Ref();
}

}  // namespace

bool resume_setting(Ref& out)
{
    const char* value = std::getenv(kResumeVariable);
    if (!value) return true;
    if (!*value) return portal::refuse_setting(kResumeVariable, value, "the path of a result workbook to resume");
    out = Ref::steal(PyUnicode_DecodeFSDefault(value));
    return static_cast<bool>(out);
}

Reopened reopen(PyObject* module, PyObject* res_path, Run& run)
{
    PyObject* os = process::loaded(process::state().os);
    Ref os_path = os ? py::attr(os, "path") : Ref();
    Ref exists = os_path ? py::call_method(os_path.get(), "isfile", res_path) : Ref();
    if (!exists) return Reopened::Failed;
    if (exists.get() != Py_True) {
        errno = ENOENT;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, res_path);
        return refuse("result missing", res_path);
    }
    // Held before the workbook is read, so that what is read is what the last batch left.
    ledger::Verdict held = run.ledger.hold(res_path);
    if (held.kind != ledger::Verdict::Done) return refuse(held, res_path);
    // What a kill in the middle of a save left beside the result goes, now that no save of it runs.
    if (!workbook::remove_leftover_drafts(res_path)) return Reopened::Failed;

    Ref init_function = ns::global(module, "init");
    if (!init_function) return Reopened::Failed;
    run.wk = py::call(init_function.get(), res_path);
    if (!run.wk) return Reopened::Failed;
    ledger::Record record;
    ledger::Found has = run.ledger.read(run.wk.get(), record);
    if (has == ledger::Found::Failed) return Reopened::Failed;
    if (has == ledger::Found::None) {
        PyErr_Format(PyExc_ValueError, "%R holds no record of a batch to resume", res_path);
        return refuse("not resumable", res_path);
    }
    if (record.finished) {
        Ref counts = record.earlier ? Ref::borrow(Py_None) : ledger::as_dict(record.counts);
        Ref given_up = counts ? given_up_beside(res_path, record) : Ref();
        if (!given_up || !run.ledger.let_go(record) ||
            !records::finished_before(res_path, counts.get(), given_up.get()))
            return Reopened::Failed;
        return Reopened::Finished;
    }

    if (!same_input(record, res_path)) return Reopened::Failed;
    PyObject* source = record.input.path.get();
    if (!read_phones(module, source, run.phones)) return Reopened::Failed;
    // Read as the batch read it: the same content may read otherwise under other versions of the
    // module or of its libraries, and the record counts numbers by their place in the list.
    if (!same_input(record, res_path)) return Reopened::Failed;
    if (static_cast<Py_ssize_t>(run.phones.size()) != record.numbers) {
        PyErr_Format(PyExc_ValueError, "the input %R gives %zd numbers where the batch that made %R read %zd", source,
                     static_cast<Py_ssize_t>(run.phones.size()), res_path, record.numbers);
        return refuse("input reads differently", res_path, source);
    }

    ledger::Verdict taken = run.ledger.take_over(run.wk.get(), res_path, record, run.done);
    if (taken.kind != ledger::Verdict::Done) return refuse(taken, res_path);
    run.res_path = Ref::borrow(res_path);
    return Reopened::Ready;
}

}  // namespace batch
