// The journal file: made only where no file has its name, locked while a batch holds it, trusted
// only as a plain file of the user's own, and read back whole.
#include "ledger/journal.hpp"
#include "workbook/draft.hpp"

namespace ledger {
namespace {

// Readable and writable by the batch's user alone: a journal another user could write could make
// a resumed batch skip numbers.
constexpr long kJournalMode = 0600;

long long stat_field(PyObject* status, const char* name)
{
    Ref value = py::attr(status, name);
    return value ? PyLong_AsLongLong(value.get()) : -1;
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

// A journal's text: the batch it belongs to, and its lines in order. A last line cut short by a
// stop while it was written is no entry. False when the text is no journal.
bool parse_journal(std::string_view text, std::string& batch, Lines& lines)
{
    const std::size_t size = text.size();
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos || text.substr(0, kJournalHeader.size()) != kJournalHeader) return false;
    batch = std::string(text.substr(kJournalHeader.size(), end - kJournalHeader.size()));
    text.remove_prefix(end + 1);
    while ((end = text.find('\n')) != std::string_view::npos) {
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.substr(0, kGivenUpMark.size()) == kGivenUpMark) {
            lines.marks.emplace_back(line.substr(kGivenUpMark.size()));
            continue;
        }
        std::size_t digits = line.find(' ');
        std::string_view number = line.substr(0, digits);
        if (number.empty() || number.size() > 18) return false;
        Py_ssize_t position = 0;
        for (char c : number) {
            if (c < '0' || c > '9') return false;
            position = position * 10 + (c - '0');
        }
        std::string_view detail = digits == std::string_view::npos ? std::string_view() : line.substr(digits + 1);
        if (digits != std::string_view::npos && (detail.empty() || detail.front() != '{')) return false;
        lines.entries.push_back({position, std::string(detail)});
    }
    lines.whole = size - text.size();
    lines.cut = !text.empty();
    return true;
}

}  // namespace

Ref journal_name(PyObject* os, PyObject* res_path)
{
    Ref path = Ref::steal(PyOS_FSPath(res_path));
    return path ? workbook::hidden_name(os, path.get(), "journal", true) : Ref();
}

Ref open_journal(PyObject* os, PyObject* path, bool create)
{
    Ref how = create ? workbook::open_flags({"O_RDWR", "O_APPEND", "O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_BINARY"})
                     : workbook::open_flags({"O_RDWR", "O_APPEND", "O_NOFOLLOW", "O_BINARY"});
    Ref mode = how ? Ref::steal(PyLong_FromLong(kJournalMode)) : Ref();
    if (!mode) return {};
    return py::call_method(os, "open", path, how.get(), mode.get());
}

Lock lock(PyObject* fd)
{
#ifdef _WIN32
    Ref msvcrt = Ref::steal(PyImport_ImportModule("msvcrt"));
    Ref how = msvcrt ? py::attr(msvcrt.get(), "LK_NBLCK") : Ref();
    Ref one = how ? Ref::steal(PyLong_FromLong(1)) : Ref();
    Ref locked = one ? py::call_method(msvcrt.get(), "locking", fd, how.get(), one.get()) : Ref();
    if (locked) return Lock::Held;
    if (!PyErr_ExceptionMatches(PyExc_PermissionError) && !PyErr_ExceptionMatches(PyExc_OSError)) return Lock::Failed;
#else
    Ref fcntl = Ref::steal(PyImport_ImportModule("fcntl"));
    Ref exclusive = fcntl ? py::attr(fcntl.get(), "LOCK_EX") : Ref();
    Ref at_once = exclusive ? py::attr(fcntl.get(), "LOCK_NB") : Ref();
    Ref how = at_once ? Ref::steal(PyNumber_Or(exclusive.get(), at_once.get())) : Ref();
    Ref locked = how ? py::call_method(fcntl.get(), "flock", fd, how.get()) : Ref();
    if (locked) return Lock::Held;
    if (!PyErr_ExceptionMatches(PyExc_BlockingIOError)) return Lock::Failed;
#endif
    PyErr_Clear();
    return Lock::Taken;
}

Trust trusted(PyObject* os, PyObject* fd)
{
    Ref status = py::call_method(os, "fstat", fd);
    if (!status) return Trust::Failed;
    long long mode = stat_field(status.get(), "st_mode");
    long long links = mode < 0 ? -1 : stat_field(status.get(), "st_nlink");
    if (links < 0 && PyErr_Occurred()) return Trust::Failed;
    bool plain = (mode & 0170000) == 0100000 && links == 1;
#ifdef _WIN32
    return plain ? Trust::Trusted : Trust::Untrusted;
#else
    long long owner = stat_field(status.get(), "st_uid");
    Ref user = owner < 0 ? Ref() : py::call_method(os, "geteuid");
    if (!user) return Trust::Failed;
    long long me = PyLong_AsLongLong(user.get());
    if (me == -1 && PyErr_Occurred()) return Trust::Failed;
    return plain && owner == me && (mode & 0022) == 0 ? Trust::Trusted : Trust::Untrusted;
#endif
}

Named still_named(PyObject* os, PyObject* path, PyObject* fd)
{
    Ref open_status = py::call_method(os, "fstat", fd);
    if (!open_status) return Named::Failed;
    Ref named_status = py::call_method(os, "lstat", path);
    if (!named_status) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return Named::Failed;
        PyErr_Clear();
        return Named::Gone;
    }
    for (const char* field : {"st_dev", "st_ino"}) {
        Ref a = py::attr(open_status.get(), field);
        Ref b = a ? py::attr(named_status.get(), field) : Ref();
        int same = b ? PyObject_RichCompareBool(a.get(), b.get(), Py_EQ) : -1;
        if (same <= 0) return same < 0 ? Named::Failed : Named::Gone;
    }
    return Named::Same;
}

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

bool drop_cut_line(PyObject* os, PyObject* fd, const Lines& lines)
{
    if (!lines.cut) return true;
    Ref length = Ref::steal(PyLong_FromSize_t(lines.whole));
    return length && py::call_method(os, "ftruncate", fd, length.get()) && py::call_method(os, "fsync", fd);
}

std::string text_of(PyObject* text)
{
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    return utf8 ? std::string(utf8, static_cast<std::size_t>(size)) : std::string();
}

Ours read_journal(PyObject* os, PyObject* fd, PyObject* batch, Lines& lines)
{
    Ref content = read_all(os, fd);
    std::string wanted = content ? text_of(batch) : std::string();
    if (PyErr_Occurred()) return Ours::Failed;
    std::string named;
    return PyBytes_Check(content.get()) &&
                   parse_journal(std::string_view(PyBytes_AS_STRING(content.get()),
                                                  static_cast<std::size_t>(PyBytes_GET_SIZE(content.get()))),
                                 named, lines) &&
                   named == wanted
               ? Ours::Ours
               : Ours::Not;
}

Ref new_batch_id(PyObject* os)
{
    Ref count = Ref::steal(PyLong_FromLong(16));
    Ref bytes = count ? py::call_method(os, "urandom", count.get()) : Ref();
    return bytes ? py::call_method(bytes.get(), "hex") : Ref();
}

}  // namespace ledger
