// One batch's ledger: the record kept in the result's properties and the journal beside it.
//
// Why a kill at any instant loses nothing: a row and the count of numbers done that includes it
// reach the file in one rename, so a row is never in the file without the record of its number;
// a number is written to the journal only once it has ended, so the journal never names a number
// that still needs its lookup. A resumed batch starts after the last number that either names,
// looking up again at most the one that was in hand when the batch stopped.
#include "ledger/ledger.hpp"
#include "ledger/journal.hpp"
#include "ledger/properties.hpp"
#include "common/state.hpp"
#include "workbook/draft.hpp"

#include <set>
#include <string>
#include <vector>

namespace ledger {
namespace {

PyObject* loaded_os() { return process::loaded(process::state().os); }

}  // namespace

// The journal let go (its lock with it), and the record no longer kept.
void Ledger::close()
{
    workbook_ = Ref();
    if (!fd_) return;
    Ref fd = std::move(fd_);
    if (PyObject* os = loaded_os()) {
        Ref closed = py::call_method(os, "close", fd.get());
        if (!closed) py::drop_unless_stop();
    }
}

Ledger::~Ledger()
{
    ErrorAside pending;  // whatever ended the run is what it reports
    close();
}

bool Ledger::begin(PyObject* workbook, PyObject* res_path)
{
    Own own = is_own(workbook);
    if (own != Own::Own) return own == Own::Other;
    workbook_ = Ref::borrow(workbook);
    res_path_ = Ref::borrow(res_path);
    return true;
}

// A journal this ledger made, removed again when the batch could not record its start.
void Ledger::remove_journal()
{
    ErrorAside failure;
    Ref path = Ref::borrow(journal_.get());
    Ref workbook = Ref::borrow(workbook_.get());
    close();
    workbook_ = std::move(workbook);  // the record still is, the journal not
    if (PyObject* os = loaded_os()) Ref removed = py::call_method(os, "remove", path.get());
}

void Ledger::discard()
{
    if (fd_) remove_journal();
    close();
}

Ledger::Made Ledger::create_journal(PyObject* os, PyObject* batch, PyObject* res_path)
{
    Ref fd = open_journal(os, journal_.get(), true);
    if (!fd) return PyErr_ExceptionMatches(PyExc_FileExistsError) ? Made::Taken : Made::Failed;
    fd_ = std::move(fd);
    Lock locked = lock(fd_.get());
    if (locked == Lock::Taken) PyErr_Format(PyExc_BlockingIOError, "another batch is writing %R", res_path);
    std::string header = locked == Lock::Held ? std::string(kJournalHeader) + text_of(batch) + "\n" : std::string();
    if (locked != Lock::Held || PyErr_Occurred() || !append_and_flush(os, fd_.get(), header) ||
        !workbook::flush_folder_of(os, journal_.get())) {
        remove_journal();
        return locked == Lock::Taken ? Made::Locked : Made::Failed;
    }
    return Made::Made;
}

Verdict Ledger::make_journal()
{
    PyObject* os = loaded_os();
    if (!os) return Verdict::failed();
    journal_ = journal_name(os, res_path_.get());
    batch_ = journal_ ? new_batch_id(os) : Ref();
    if (!batch_) return Verdict::failed();
    switch (create_journal(os, batch_.get(), res_path_.get())) {
    case Made::Made: return Verdict::done();
    case Made::Taken: return Verdict::refused("journal taken", journal_.get());
    case Made::Locked: return Verdict::refused("locked", journal_.get());
    case Made::Failed: break;
    }
    return Verdict::failed();
}

py::Finished Ledger::record(const Input& input, Py_ssize_t numbers)
{
    if (!recording()) return py::Finished::done();
    Ref custom = py::attr(workbook_.get(), "custom_doc_props");
    Ref size = custom ? Ref::steal(PyObject_Str(input.size.get())) : Ref();
    if (!size || !set_property(custom.get(), "StringProperty", kBatch, batch_.get()) ||
        !set_property(custom.get(), "StringProperty", kInputPath, input.path.get()) ||
        !set_property(custom.get(), "StringProperty", kInputSize, size.get()) ||
        !set_property(custom.get(), "StringProperty", kInputDigest, input.digest.get()) ||
        !set_count(workbook_.get(), kNumbers, numbers) || !set_count(workbook_.get(), kDone, 0) ||
        !set_property(custom.get(), "BoolProperty", kFinished, Py_False)) {
        remove_journal();
        return py::Finished::failed();
    }
    numbers_ = numbers;
    in_hand_ = -1;
    py::Finished saved = workbook::save(workbook_.get(), res_path_.get(), this);
    if (saved.has_failed()) remove_journal();
    return saved;
}

Verdict Ledger::hold(PyObject* res_path)
{
    PyObject* os = loaded_os();
    if (!os) return Verdict::failed();
    Ref path = journal_name(os, res_path);
    if (!path) return Verdict::failed();
    journal_ = Ref::borrow(path.get());
    Ref fd = open_journal(os, path.get(), false);
    if (!fd) {
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            PyErr_Clear();
            return Verdict::done();
        }
        if (!PyErr_ExceptionMatches(PyExc_OSError)) return Verdict::failed();
        // Where the system refuses to follow a symbolic link at that name, say.
        PyErr_Clear();
        PyErr_Format(PyExc_PermissionError, "%R is no journal this batch can trust", path.get());
        return Verdict::refused("journal not ours", path.get());
    }
    fd_ = std::move(fd);
    Trust trust = trusted(os, fd_.get());
    Lock locked = trust == Trust::Trusted ? lock(fd_.get()) : Lock::Failed;
    if (locked != Lock::Held) {
        if (trust == Trust::Untrusted)
            PyErr_Format(PyExc_PermissionError,
                         "%R is no journal this batch can trust: it must be a plain file of the user's own that "
                         "no other user may write",
                         path.get());
        else if (locked == Lock::Taken)
            PyErr_Format(PyExc_BlockingIOError, "another batch is writing %R", res_path);
        {
            ErrorAside failure;
            close();
        }
        return trust == Trust::Untrusted   ? Verdict::refused("journal not ours", path.get())
               : locked == Lock::Taken     ? Verdict::refused("locked", path.get())
                                           : Verdict::failed();
    }
    Named named = still_named(os, path.get(), fd_.get());
    if (named == Named::Failed) return Verdict::failed();
    if (named == Named::Gone) close();  // its batch finished meanwhile: the record will say so
    return Verdict::done();
}

Found Ledger::read(PyObject* workbook, Record& out)
{
    Own own = is_own(workbook);
    if (own != Own::Own) return own == Own::Failed ? Found::Failed : Found::None;
    Ref custom = py::attr(workbook, "custom_doc_props");
    if (!custom) return Found::Failed;
    PyObject* all = custom.get();
    Ref batch = value_of(all, kBatch, &PyUnicode_Type);
    Ref path = batch ? value_of(all, kInputPath, &PyUnicode_Type) : Ref();
    Ref size_text = path ? value_of(all, kInputSize, &PyUnicode_Type) : Ref();
    Ref digest = size_text ? value_of(all, kInputDigest, &PyUnicode_Type) : Ref();
    Ref numbers = digest ? value_of(all, kNumbers, &PyLong_Type) : Ref();
    Ref done = numbers ? value_of(all, kDone, &PyLong_Type) : Ref();
    Ref finished = done ? value_of(all, kFinished, &PyBool_Type) : Ref();
    if (!finished) return PyErr_Occurred() ? Found::Failed : Found::None;
    Ref size = Ref::steal(PyLong_FromUnicodeObject(size_text.get(), 10));
    if (!size) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return Found::Failed;
        PyErr_Clear();
        return Found::None;
    }
    out.numbers = PyLong_AsSsize_t(numbers.get());
    out.done = PyLong_AsSsize_t(done.get());
    if (PyErr_Occurred()) return Found::Failed;
    if (out.numbers < 0 || out.done < 0 || out.done > out.numbers) return Found::None;
    out.batch = std::move(batch);
    out.input = {std::move(path), std::move(size), std::move(digest)};
    out.finished = finished.get() == Py_True;
    return Found::Found;
}

Verdict Ledger::take_over(PyObject* workbook, PyObject* res_path, const Record& record, Py_ssize_t& done)
{
    PyObject* os = loaded_os();
    if (!os) return Verdict::failed();
    done = record.done;
    if (!fd_) {
        // No journal: no number ended since the last row was saved, or its file was removed;
        // either way the numbers after that row are looked up again.
        switch (create_journal(os, record.batch.get(), res_path)) {
        case Made::Made: break;
        case Made::Taken:  // another resumption made it meanwhile
            PyErr_Clear();
            PyErr_Format(PyExc_BlockingIOError, "another batch is writing %R", res_path);
            [[fallthrough]];
        case Made::Locked: return Verdict::refused("locked", journal_.get());
        case Made::Failed: return Verdict::failed();
        }
    }
    else {
        std::vector<Py_ssize_t> positions;
        Ours own = read_journal(os, fd_.get(), record.batch.get(), positions);
        if (own == Ours::Failed) return Verdict::failed();
        std::set<Py_ssize_t> ended(positions.begin(), positions.end());
        if (own == Ours::Not || (!ended.empty() && *ended.rbegin() >= record.numbers)) {
            PyErr_Format(PyExc_ValueError, "%R is not the journal of the batch that made %R", journal_.get(), res_path);
            return Verdict::refused("journal not ours", journal_.get());
        }
        while (ended.count(done)) ++done;
    }
    workbook_ = Ref::borrow(workbook);
    res_path_ = Ref::borrow(res_path);
    batch_ = Ref::borrow(record.batch.get());
    numbers_ = record.numbers;
    return Verdict::done();
}

bool Ledger::let_go(const Record& record)
{
    if (fd_) {
        PyObject* os = loaded_os();
        std::vector<Py_ssize_t> positions;
        Ours own = os ? read_journal(os, fd_.get(), record.batch.get(), positions) : Ours::Failed;
        if (own == Ours::Failed) return false;
        // Left by a stop between the last save and its removal.
        if (own == Ours::Ours && !py::call_method(os, "remove", journal_.get())) return false;
    }
    close();
    return true;
}

bool Ledger::ended(Py_ssize_t position)
{
    in_hand_ = -1;
    if (!recording() || !fd_) return true;
    PyObject* os = loaded_os();
    return os && append_and_flush(os, fd_.get(), std::to_string(position) + "\n");
}

py::Finished Ledger::finish()
{
    if (!recording() || !fd_) return py::Finished::done();
    in_hand_ = -1;
    Ref custom = py::attr(workbook_.get(), "custom_doc_props");
    if (!custom || !set_count(workbook_.get(), kDone, numbers_) ||
        !set_property(custom.get(), "BoolProperty", kFinished, Py_True))
        return py::Finished::failed();
    py::Finished saved = workbook::save(workbook_.get(), res_path_.get(), this);
    if (saved.has_failed()) return saved;
    // The record says the batch finished: the journal has served. A stop meanwhile waits until it
    // is removed.
    PyObject* os = loaded_os();
    if (!os) return py::Finished::failed();
    if (!py::call_method(os, "remove", journal_.get()) && !saved.hold_stop()) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return py::Finished::failed();
        PyErr_Clear();
    }
    close();
    return saved;
}

bool Ledger::before_save(PyObject* workbook)
{
    if (workbook_.get() != workbook || in_hand_ < 0) return true;
    return set_count(workbook, kDone, in_hand_ + 1);
}

}  // namespace ledger
