// The record of a batch's progress: the result's custom document properties, and the journal
// beside the result, which is the batch's lock on it as well.
//
// Why a kill at any instant loses nothing: a row and the count of numbers done that includes it
// reach the file in one rename, so a row is never in the file without the record of its number;
// a number is written to the journal only once it has ended, so the journal never names a number
// that still needs its lookup. A resumed batch starts after the last number that either names,
// looking up again at most the one that was in hand when the batch stopped.
#include "workbook/ledger.hpp"
#include "workbook/draft.hpp"
#include "workbook/workbook.hpp"
#include "common/state.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace workbook {
namespace {

constexpr char kBatch[] = "vorlek batch";
constexpr char kInputPath[] = "vorlek input path";
constexpr char kInputSize[] = "vorlek input size";
constexpr char kInputDigest[] = "vorlek input sha256";
constexpr char kNumbers[] = "vorlek numbers";
constexpr char kDone[] = "vorlek numbers done";
constexpr char kFinished[] = "vorlek finished";

constexpr std::string_view kJournalHeader = "vorlek journal ";
// Readable and writable by the batch's user alone: a journal another user could write could make
// a resumed batch skip numbers.
constexpr long kJournalMode = 0600;

// The ledger whose workbook the saves record rows for.
Ledger* g_in_use = nullptr;

PyObject* kept_os() { return process::kept(process::state().os); }

Ref import(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

// 1 when `workbook` is exactly the workbook library's own Workbook, 0 when not, -1 with an
// exception set. A subclass is a caller's own, which may save what it likes.
int is_own(PyObject* workbook)
{
    Ref module = import("openpyxl.workbook.workbook");
    Ref type = module ? py::attr(module.get(), "Workbook") : Ref();
    if (!type) return -1;
    return reinterpret_cast<PyObject*>(Py_TYPE(workbook)) == type.get() ? 1 : 0;
}

// The property of `custom` (a workbook's custom_doc_props) named `name`: empty, without an
// exception, when there is none.
Ref property(PyObject* custom, const char* name)
{
    Ref wanted = py::text(name);
    Ref iterator = wanted ? Ref::steal(PyObject_GetIter(custom)) : Ref();
    if (!iterator) return {};
    while (Ref each = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref its_name = py::attr(each.get(), "name");
        if (!its_name) return {};
        int same = PyObject_RichCompareBool(its_name.get(), wanted.get(), Py_EQ);
        if (same < 0) return {};
        if (same) return each;
    }
    return {};
}

// The value of the property `name` when it is of `type` exactly; empty, without an exception,
// when it is missing or of another type.
Ref value_of(PyObject* custom, const char* name, PyTypeObject* type)
{
    Ref found = property(custom, name);
    if (!found) return {};
    Ref value = py::attr(found.get(), "value");
    if (!value || Py_TYPE(value.get()) == type) return value;
    return {};
}

// Sets the property `name` to `value`, making it of the library's class `kind` when it is new.
bool set_property(PyObject* custom, const char* kind, const char* name, PyObject* value)
{
    Ref existing = property(custom, name);
    if (existing) return PyObject_SetAttrString(existing.get(), "value", value) == 0;
    if (PyErr_Occurred()) return false;
    Ref module = import("openpyxl.packaging.custom");
    Ref type = module ? py::attr(module.get(), kind) : Ref();
    Ref text = type ? py::text(name) : Ref();
    Ref made = text ? py::call(type.get(), {}, {{"name", text.get()}, {"value", value}}) : Ref();
    return made && py::call_method(custom, "append", made.get());
}

bool set_count(PyObject* workbook, const char* name, Py_ssize_t count)
{
    Ref custom = py::attr(workbook, "custom_doc_props");
    Ref number = custom ? Ref::steal(PyLong_FromSsize_t(count)) : Ref();
    return number && set_property(custom.get(), "IntProperty", name, number.get());
}

// ".<result name>.journal" beside the result.
Ref journal_name(PyObject* os, PyObject* res_path)
{
    Ref path = Ref::steal(PyOS_FSPath(res_path));
    return path ? hidden_name(os, path.get(), "journal", true) : Ref();
}

// A journal opened for reading and appending, never through a symbolic link where the system can
// refuse one; `create` makes it, only where no file has its name.
Ref open_journal(PyObject* os, PyObject* path, bool create)
{
    Ref how = create ? open_flags({"O_RDWR", "O_APPEND", "O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_BINARY"})
                     : open_flags({"O_RDWR", "O_APPEND", "O_NOFOLLOW", "O_BINARY"});
    Ref mode = how ? Ref::steal(PyLong_FromLong(kJournalMode)) : Ref();
    if (!mode) return {};
    return py::call_method(os, "open", path, how.get(), mode.get());
}

// 1 when this process now holds the lock on the file open at `fd`, 0 when another holds it, -1
// with an exception set. The system lets the lock go with the process, however it ends.
int lock(PyObject* fd)
{
#ifdef _WIN32
    Ref msvcrt = import("msvcrt");
    Ref how = msvcrt ? py::attr(msvcrt.get(), "LK_NBLCK") : Ref();
    Ref one = how ? Ref::steal(PyLong_FromLong(1)) : Ref();
    Ref locked = one ? py::call_method(msvcrt.get(), "locking", fd, how.get(), one.get()) : Ref();
    if (locked) return 1;
    if (!PyErr_ExceptionMatches(PyExc_PermissionError) && !PyErr_ExceptionMatches(PyExc_OSError)) return -1;
#else
    Ref fcntl = import("fcntl");
    Ref exclusive = fcntl ? py::attr(fcntl.get(), "LOCK_EX") : Ref();
    Ref at_once = exclusive ? py::attr(fcntl.get(), "LOCK_NB") : Ref();
    Ref how = at_once ? Ref::steal(PyNumber_Or(exclusive.get(), at_once.get())) : Ref();
    Ref locked = how ? py::call_method(fcntl.get(), "flock", fd, how.get()) : Ref();
    if (locked) return 1;
    if (!PyErr_ExceptionMatches(PyExc_BlockingIOError)) return -1;
#endif
    PyErr_Clear();
    return 0;
}

long long stat_field(PyObject* status, const char* name)
{
    Ref value = py::attr(status, name);
    return value ? PyLong_AsLongLong(value.get()) : -1;
}

// 1 when the file open at `fd` is one the batch can trust as its journal: a plain file with one
// name, the user's own, that no other user may write; 0 when not; -1 with an exception set.
int trusted(PyObject* os, PyObject* fd)
{
    Ref status = py::call_method(os, "fstat", fd);
    if (!status) return -1;
    long long mode = stat_field(status.get(), "st_mode");
    long long links = mode < 0 ? -1 : stat_field(status.get(), "st_nlink");
    if (links < 0 && PyErr_Occurred()) return -1;
    bool plain = (mode & 0170000) == 0100000 && links == 1;
#ifdef _WIN32
    return plain ? 1 : 0;
#else
    long long owner = stat_field(status.get(), "st_uid");
    Ref user = owner < 0 ? Ref() : py::call_method(os, "geteuid");
    if (!user) return -1;
    long long me = PyLong_AsLongLong(user.get());
    if (me == -1 && PyErr_Occurred()) return -1;
    return plain && owner == me && (mode & 0022) == 0 ? 1 : 0;
#endif
}

// 1 when `path` still names the file open at `fd`, 0 when not (the batch that held it finished and
// removed it meanwhile), -1 with an exception set.
int still_named(PyObject* os, PyObject* path, PyObject* fd)
{
    Ref open_status = py::call_method(os, "fstat", fd);
    if (!open_status) return -1;
    Ref named_status = py::call_method(os, "lstat", path);
    if (!named_status) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return -1;
        PyErr_Clear();
        return 0;
    }
    for (const char* field : {"st_dev", "st_ino"}) {
        Ref a = py::attr(open_status.get(), field);
        Ref b = a ? py::attr(named_status.get(), field) : Ref();
        int same = b ? PyObject_RichCompareBool(a.get(), b.get(), Py_EQ) : -1;
        if (same <= 0) return same;
    }
    return 1;
}

// Writes all of `text` at the journal's end and flushes it to disk.
bool append_and_flush(PyObject* os, PyObject* fd, const std::string& text)
{
    std::string_view rest(text);
    while (!rest.empty()) {
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(rest.data(), static_cast<Py_ssize_t>(rest.size())));
        Ref written = bytes ? py::call_method(os, "write", fd, bytes.get()) : Ref();
        if (!written) return false;
        Py_ssize_t count = PyLong_AsSsize_t(written.get());
        if (count < 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
    return static_cast<bool>(py::call_method(os, "fsync", fd));
}

// The journal's whole content.
Ref read_all(PyObject* os, PyObject* fd)
{
    Ref start = Ref::steal(PyLong_FromLong(0));
    Ref whence = start ? py::attr(os, "SEEK_SET") : Ref();
    if (!whence || !py::call_method(os, "lseek", fd, start.get(), whence.get())) return {};
    Ref chunk_size = Ref::steal(PyLong_FromLong(1 << 16));
    Ref chunks = Ref::steal(PyList_New(0));
    if (!chunk_size || !chunks) return {};
    for (;;) {
        Ref chunk = py::call_method(os, "read", fd, chunk_size.get());
        if (!chunk) return {};
        if (!PyBytes_Check(chunk.get()) || PyBytes_GET_SIZE(chunk.get()) == 0) break;
        if (PyList_Append(chunks.get(), chunk.get()) < 0) return {};
    }
    Ref nothing = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    return nothing ? py::call_method(nothing.get(), "join", chunks.get()) : Ref();
}

// A journal's text: the batch it belongs to, and the positions of the numbers that ended, in
// order. A last line cut short by a stop while it was written is no entry. False when the text
// is no journal.
bool parse_journal(std::string_view text, std::string& batch, std::vector<Py_ssize_t>& positions)
{
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos || text.substr(0, kJournalHeader.size()) != kJournalHeader) return false;
    batch = std::string(text.substr(kJournalHeader.size(), end - kJournalHeader.size()));
    text.remove_prefix(end + 1);
    while ((end = text.find('\n')) != std::string_view::npos) {
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.empty() || line.size() > 18) return false;
        Py_ssize_t position = 0;
        for (char c : line) {
            if (c < '0' || c > '9') return false;
            position = position * 10 + (c - '0');
        }
        positions.push_back(position);
    }
    return true;
}

// `text` in UTF-8; empty with an exception set when it has no UTF-8 form.
std::string text_of(PyObject* text)
{
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    return utf8 ? std::string(utf8, static_cast<std::size_t>(size)) : std::string();
}

// The journal open at `fd`, read whole: 1 when it is the journal of `batch`, the positions of the
// numbers that ended in `positions`; 0 when it is no journal of that batch; -1 with an exception set.
int read_journal(PyObject* os, PyObject* fd, PyObject* batch, std::vector<Py_ssize_t>& positions)
{
    Ref content = read_all(os, fd);
    std::string wanted = content ? text_of(batch) : std::string();
    if (PyErr_Occurred()) return -1;
    std::string named;
    return PyBytes_Check(content.get()) &&
                   parse_journal(std::string_view(PyBytes_AS_STRING(content.get()),
                                                  static_cast<std::size_t>(PyBytes_GET_SIZE(content.get()))),
                                 named, positions) &&
                   named == wanted
               ? 1
               : 0;
}

// A new batch's own id: 128 bits of the system's randomness, in hex.
Ref new_batch_id(PyObject* os)
{
    Ref count = Ref::steal(PyLong_FromLong(16));
    Ref bytes = count ? py::call_method(os, "urandom", count.get()) : Ref();
    return bytes ? py::call_method(bytes.get(), "hex") : Ref();
}

}  // namespace

bool identify(PyObject* source, Input& out)
{
    PyObject* os = kept_os();
    Ref os_path = os ? py::attr(os, "path") : Ref();
    Ref absolute = os_path ? py::call_method(os_path.get(), "abspath", source) : Ref();
    Ref path = absolute ? py::call_method(os, "fsdecode", absolute.get()) : Ref();
    Ref io = path ? import("io") : Ref();
    Ref binary = io ? py::constant("rb") : Ref();
    Ref file = binary ? py::call_method(io.get(), "open", path.get(), binary.get()) : Ref();
    if (!file) return false;
    bool read = [&] {
        Ref fd = py::call_method(file.get(), "fileno");
        Ref status = fd ? py::call_method(os, "fstat", fd.get()) : Ref();
        Ref size = status ? py::attr(status.get(), "st_size") : Ref();
        Ref hashlib = size ? import("hashlib") : Ref();
        Ref kind = hashlib ? py::constant("sha256") : Ref();
        Ref hash = kind ? py::call_method(hashlib.get(), "file_digest", file.get(), kind.get()) : Ref();
        Ref digest = hash ? py::call_method(hash.get(), "hexdigest") : Ref();
        if (!digest) return false;
        out = {std::move(path), std::move(size), std::move(digest)};
        return true;
    }();
    if (!read) {
        ErrorAside failure;
        Ref closed = py::call_method(file.get(), "close");
        return false;
    }
    return static_cast<bool>(py::call_method(file.get(), "close"));
}

int same_content(const Input& a, const Input& b)
{
    int same = PyObject_RichCompareBool(a.size.get(), b.size.get(), Py_EQ);
    if (same <= 0) return same;
    return PyObject_RichCompareBool(a.digest.get(), b.digest.get(), Py_EQ);
}

void Ledger::in_use()
{
    previous_ = g_in_use;
    g_in_use = this;
}

// The journal let go (its lock with it), and the ledger no longer in use.
void Ledger::close()
{
    if (g_in_use == this) g_in_use = previous_;
    workbook_ = Ref();
    if (!fd_) return;
    Ref fd = std::move(fd_);
    if (PyObject* os = kept_os()) {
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
    int own = is_own(workbook);
    if (own <= 0) return own == 0;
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
    workbook_ = std::move(workbook);  // the record is still kept, the journal not
    if (PyObject* os = kept_os()) Ref removed = py::call_method(os, "remove", path.get());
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
    int locked = lock(fd_.get());
    if (locked == 0) PyErr_Format(PyExc_BlockingIOError, "another batch is writing %R", res_path);
    std::string header = locked > 0 ? std::string(kJournalHeader) + text_of(batch) + "\n" : std::string();
    if (locked <= 0 || PyErr_Occurred() || !append_and_flush(os, fd_.get(), header) ||
        !flush_folder_of(os, journal_.get())) {
        remove_journal();
        return locked == 0 ? Made::Locked : Made::Failed;
    }
    return Made::Made;
}

Step Ledger::make_journal()
{
    PyObject* os = kept_os();
    if (!os) return Step::failed();
    journal_ = journal_name(os, res_path_.get());
    batch_ = journal_ ? new_batch_id(os) : Ref();
    if (!batch_) return Step::failed();
    switch (create_journal(os, batch_.get(), res_path_.get())) {
    case Made::Made: return Step::done();
    case Made::Taken: return Step::refused("journal taken", journal_.get());
    case Made::Locked: return Step::refused("locked", journal_.get());
    case Made::Failed: break;
    }
    return Step::failed();
}

py::Finished Ledger::record(const Input& input, Py_ssize_t numbers)
{
    if (!kept()) return py::Finished::done();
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
    py::Finished saved = save(workbook_.get(), res_path_.get());
    if (saved.has_failed()) {
        remove_journal();
        return saved;
    }
    in_use();
    return saved;
}

Step Ledger::hold(PyObject* res_path)
{
    PyObject* os = kept_os();
    if (!os) return Step::failed();
    Ref path = journal_name(os, res_path);
    if (!path) return Step::failed();
    journal_ = Ref::borrow(path.get());
    Ref fd = open_journal(os, path.get(), false);
    if (!fd) {
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            PyErr_Clear();
            return Step::done();
        }
        if (!PyErr_ExceptionMatches(PyExc_OSError)) return Step::failed();
        // Where the system refuses to follow a symbolic link at that name, say.
        PyErr_Clear();
        PyErr_Format(PyExc_PermissionError, "%R is no journal this batch can trust", path.get());
        return Step::refused("journal not ours", path.get());
    }
    fd_ = std::move(fd);
    int verdict = trusted(os, fd_.get());
    if (verdict == 1) verdict = lock(fd_.get()) == 1 ? 1 : (PyErr_Occurred() ? -1 : 2);
    if (verdict != 1) {
        if (verdict == 0)
            PyErr_Format(PyExc_PermissionError,
                         "%R is no journal this batch can trust: it must be a plain file of the user's own that "
                         "no other user may write",
                         path.get());
        else if (verdict == 2)
            PyErr_Format(PyExc_BlockingIOError, "another batch is writing %R", res_path);
        {
            ErrorAside failure;
            close();
        }
        return verdict == 0 ? Step::refused("journal not ours", path.get())
                            : verdict == 2 ? Step::refused("locked", path.get()) : Step::failed();
    }
    int named = still_named(os, path.get(), fd_.get());
    if (named < 0) return Step::failed();
    if (named == 0) close();  // its batch finished meanwhile: the record will say so
    return Step::done();
}

int Ledger::read(PyObject* workbook, Record& out)
{
    int own = is_own(workbook);
    if (own <= 0) return own;
    Ref custom = py::attr(workbook, "custom_doc_props");
    if (!custom) return -1;
    PyObject* all = custom.get();
    Ref batch = value_of(all, kBatch, &PyUnicode_Type);
    Ref path = batch ? value_of(all, kInputPath, &PyUnicode_Type) : Ref();
    Ref size_text = path ? value_of(all, kInputSize, &PyUnicode_Type) : Ref();
    Ref digest = size_text ? value_of(all, kInputDigest, &PyUnicode_Type) : Ref();
    Ref numbers = digest ? value_of(all, kNumbers, &PyLong_Type) : Ref();
    Ref done = numbers ? value_of(all, kDone, &PyLong_Type) : Ref();
    Ref finished = done ? value_of(all, kFinished, &PyBool_Type) : Ref();
    if (!finished) return PyErr_Occurred() ? -1 : 0;
    Ref size = Ref::steal(PyLong_FromUnicodeObject(size_text.get(), 10));
    if (!size) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
        PyErr_Clear();
        return 0;
    }
    out.numbers = PyLong_AsSsize_t(numbers.get());
    out.done = PyLong_AsSsize_t(done.get());
    if (PyErr_Occurred()) return -1;
    if (out.numbers < 0 || out.done < 0 || out.done > out.numbers) return 0;
    out.batch = std::move(batch);
    out.input = {std::move(path), std::move(size), std::move(digest)};
    out.finished = finished.get() == Py_True;
    return 1;
}

Step Ledger::take_over(PyObject* workbook, PyObject* res_path, const Record& record, Py_ssize_t& done)
{
    PyObject* os = kept_os();
    if (!os) return Step::failed();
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
        case Made::Locked: return Step::refused("locked", journal_.get());
        case Made::Failed: return Step::failed();
        }
    }
    else {
        std::vector<Py_ssize_t> positions;
        int own = read_journal(os, fd_.get(), record.batch.get(), positions);
        if (own < 0) return Step::failed();
        std::set<Py_ssize_t> ended(positions.begin(), positions.end());
        if (!own || (!ended.empty() && *ended.rbegin() >= record.numbers)) {
            PyErr_Format(PyExc_ValueError, "%R is not the journal of the batch that made %R", journal_.get(), res_path);
            return Step::refused("journal not ours", journal_.get());
        }
        while (ended.count(done)) ++done;
    }
    workbook_ = Ref::borrow(workbook);
    res_path_ = Ref::borrow(res_path);
    batch_ = Ref::borrow(record.batch.get());
    numbers_ = record.numbers;
    in_use();
    return Step::done();
}

bool Ledger::let_go(const Record& record)
{
    if (fd_) {
        PyObject* os = kept_os();
        std::vector<Py_ssize_t> positions;
        int own = os ? read_journal(os, fd_.get(), record.batch.get(), positions) : -1;
        if (own < 0) return false;
        // Left by a stop between the last save and its removal.
        if (own && !py::call_method(os, "remove", journal_.get())) return false;
    }
    close();
    return true;
}

bool Ledger::ended(Py_ssize_t position)
{
    in_hand_ = -1;
    if (!kept() || !fd_) return true;
    PyObject* os = kept_os();
    return os && append_and_flush(os, fd_.get(), std::to_string(position) + "\n");
}

py::Finished Ledger::finish()
{
    if (!kept() || !fd_) return py::Finished::done();
    in_hand_ = -1;
    Ref custom = py::attr(workbook_.get(), "custom_doc_props");
    if (!custom || !set_count(workbook_.get(), kDone, numbers_) ||
        !set_property(custom.get(), "BoolProperty", kFinished, Py_True))
        return py::Finished::failed();
    py::Finished saved = save(workbook_.get(), res_path_.get());
    if (saved.has_failed()) return saved;
    // The record says the batch finished: the journal has served. A stop meanwhile waits until it
    // is removed.
    PyObject* os = kept_os();
    if (!os) return py::Finished::failed();
    if (!py::call_method(os, "remove", journal_.get()) && !saved.hold_stop()) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return py::Finished::failed();
        PyErr_Clear();
    }
    close();
    return saved;
}

bool note_row(PyObject* workbook)
{
    Ledger* ledger = g_in_use;
    if (!ledger || ledger->workbook_.get() != workbook || ledger->in_hand_ < 0) return true;
    return set_count(workbook, kDone, ledger->in_hand_ + 1);
}

}  // namespace workbook
