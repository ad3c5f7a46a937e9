// One batch's ledger: the record kept in the result's properties and the journal beside it.
//
// Why a kill at any instant loses nothing: a row and the count of numbers done that includes it
// reach the file in one rename, so a row is never in the file without the record of its number;
// a number is written to the journal only once it is committed, so the journal never names a
// number that still needs its lookup. A resumed batch starts after the last number that either
// names, looking up again at most the one that was in hand when the batch stopped. The one number
// the record counts done that the journal may lack is the last one with a row: a kill between
// its row's save and its line.
#include "ledger/ledger.hpp"
#include "ledger/journal.hpp"
#include "ledger/properties.hpp"
#include "common/state.hpp"
#include "console/console.hpp"
#include "portal/portal.hpp"
#include "workbook/draft.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ledger {
namespace {

PyObject* loaded_os() { return process::loaded(process::state().os); }

// The name of the workbook of the numbers given up, after the result's own.
constexpr char kGivenUpEnding[] = " given up.xlsx";

// `text` as a JSON string: the journal's texts are ids, names and addresses, all ASCII.
void append_json_text(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        }
        else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
        else {
            out += c;
        }
    }
    out += '"';
}

// A committed number's line: its position, then its outcome as JSON, with where the portal had
// answered the batch by then.
std::string line_of(Py_ssize_t position, const Outcome& outcome, const std::string& portal)
{
    std::string line = std::to_string(position) + " {\"outcome\": ";
    append_json_text(line, kOutcomeIds[outcome.kind]);
    if (outcome.query) {
        line += ", \"query\": ";
        append_json_text(line, outcome.query);
    }
    if (outcome.field) {
        line += ", \"field\": ";
        append_json_text(line, outcome.field);
    }
    // The cause is JSON already, written with every character outside ASCII escaped: no line end.
    if (!outcome.cause.empty() && outcome.cause.find('\n') == std::string::npos) {
        line += ", \"cause\": ";
        line += outcome.cause;
    }
    if (!portal.empty()) {
        line += ", \"portal\": ";
        append_json_text(line, portal);
    }
    line += "}\n";
    return line;
}

Ref loads(PyObject* json, const std::string& text)
{
    Ref line = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return line ? py::call_method(json, "loads", line.get()) : Ref();
}

// The kind whose id is `id`: -1 for none.
int kind_named(PyObject* id)
{
    if (!id || !PyUnicode_Check(id)) return -1;
    for (int kind = 0; kind < Outcome::kKinds; ++kind)
        if (PyUnicode_CompareWithASCIIString(id, kOutcomeIds[kind]) == 0) return kind;
    return -1;
}

// `text`'s UTF-8, or empty for anything but a text.
std::string utf8_or_empty(PyObject* text)
{
    if (!text || !PyUnicode_Check(text)) return {};
    std::string out = text_of(text);
    if (PyErr_Occurred()) PyErr_Clear();  // a text without UTF-8 names nothing here
    return out;
}

// What is at `path`: nothing, the file of `device` and `inode`, or another.
enum class [[nodiscard]] At { Failed, Nothing, Other, Same };
At what_is_at(PyObject* os, PyObject* path, PyObject* device, PyObject* inode)
{
    Ref status = py::call_method(os, "lstat", path);
    if (!status) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return At::Failed;
        PyErr_Clear();
        return At::Nothing;
    }
    Ref its_device = py::attr(status.get(), "st_dev");
    Ref its_inode = its_device ? py::attr(status.get(), "st_ino") : Ref();
    if (!its_inode) return At::Failed;
    int same = PyObject_RichCompareBool(its_device.get(), device, Py_EQ);
    if (same > 0) same = PyObject_RichCompareBool(its_inode.get(), inode, Py_EQ);
    return same < 0 ? At::Failed : same ? At::Same : At::Other;
}

// A cause kept as JSON {"text", "words", "values"}, in the agent's words where the catalog has
// them; empty when there is none.
std::string cause_words(PyObject* cause)
{
    if (!cause || !PyDict_Check(cause)) return {};
    Ref text = Ref::borrow(py::field(cause, "text"));
    Ref words = text ? Ref::borrow(py::field(cause, "words")) : Ref();
    Ref values = words ? Ref::borrow(py::field(cause, "values")) : Ref();
    if (PyErr_Occurred()) PyErr_Clear();
    if (words && PyUnicode_Check(words.get()) && values && PyDict_Check(values.get())) {
        Ref gettext = Ref::steal(PyImport_ImportModule("gettext"));
        Ref domain = gettext ? py::constant("vorlek") : Ref();
        Ref own = domain ? py::call_method(gettext.get(), "dgettext", domain.get(), words.get()) : Ref();
        Ref said = own ? py::call_method(own.get(), "format_map", values.get()) : Ref();
        std::string out = utf8_or_empty(said.get());
        if (PyErr_Occurred()) PyErr_Clear();  // the English words below, as the module has them
        if (!out.empty()) return out;
    }
    return utf8_or_empty(text.get());
}

}  // namespace

Ref as_dict(const Counts& counts)
{
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (int kind = 0; kind < Outcome::kKinds; ++kind) {
        Ref count = Ref::steal(PyLong_FromSsize_t(counts[static_cast<std::size_t>(kind)]));
        if (!count || !py::set_item(dict.get(), kOutcomeIds[kind], count.get())) return {};
    }
    return dict;
}

// What the journal says: how each number ended, by position, and what the finishes before left.
struct Ledger::Read {
    struct Ended {
        bool seen = false;
        Outcome::Kind kind = Outcome::NotRecorded;
        Ref detail;  // for a number given up: its line's JSON, with the query, the field, the cause
    };
    std::vector<Ended> ended;  // by position, the last line of each winning
    std::string portal;        // the last address the portal had answered the batch at
    std::vector<Ref> marks;    // each given-up workbook placed, as JSON {"device", "inode"}
};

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
        !set_path(custom.get(), kInputPath, kInputPathBytes, input.path.get()) ||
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
    Ref path = batch ? path_of(all, kInputPath, kInputPathBytes) : Ref();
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

    // What this version keeps besides: none of it in an earlier version's record.
    Ref bytes = value_of(all, kInputPathBytes, &PyUnicode_Type);
    Ref portal = bytes || !PyErr_Occurred() ? value_of(all, kPortal, &PyUnicode_Type) : Ref();
    Ref given_up = portal || !PyErr_Occurred() ? path_of(all, kGivenUp, kGivenUpBytes) : Ref();
    if (PyErr_Occurred()) return Found::Failed;
    out.earlier = !bytes;
    out.portal = utf8_or_empty(portal.get());
    for (int kind = 0; kind < Outcome::kKinds; ++kind) {
        Ref count = value_of(all, (std::string(kOutcomePrefix) + kOutcomeIds[kind]).c_str(), &PyLong_Type);
        Py_ssize_t n = count ? PyLong_AsSsize_t(count.get()) : 0;
        if (PyErr_Occurred()) return Found::Failed;
        out.counts[static_cast<std::size_t>(kind)] = n < 0 ? 0 : n;
    }
    out.given_up = std::move(given_up);
    out.batch = std::move(batch);
    out.input = {std::move(path), std::move(size), std::move(digest)};
    out.finished = finished.get() == Py_True;
    return Found::Found;
}

Verdict Ledger::read_journal(Read& out)
{
    PyObject* os = loaded_os();
    if (!os) return Verdict::failed();
    Lines lines;
    Ours own = ledger::read_journal(os, fd_.get(), batch_.get(), lines);
    if (own == Ours::Failed) return Verdict::failed();
    Ref json = own == Ours::Ours ? Ref::steal(PyImport_ImportModule("json")) : Ref();
    if (own == Ours::Ours && !json) return Verdict::failed();
    bool ours = own == Ours::Ours;
    out.ended.clear();
    out.ended.resize(static_cast<std::size_t>(numbers_));
    for (Lines::Entry& entry : lines.entries) {
        if (!ours) break;
        if (entry.position >= numbers_) {
            ours = false;
            break;
        }
        Read::Ended& ended = out.ended[static_cast<std::size_t>(entry.position)];
        ended = {true, Outcome::NotRecorded, Ref()};
        if (entry.detail.empty()) continue;  // an earlier version's line: the number alone
        Ref detail = loads(json.get(), entry.detail);
        int kind = detail && PyDict_Check(detail.get()) ? kind_named(py::field(detail.get(), "outcome")) : -1;
        if (!detail || kind < 0) {
            if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_ValueError)) return Verdict::failed();
            PyErr_Clear();
            ours = false;
            break;
        }
        std::string portal = utf8_or_empty(py::field(detail.get(), "portal"));
        if (!portal.empty()) out.portal = std::move(portal);
        ended.kind = static_cast<Outcome::Kind>(kind);
        if (ended.kind == Outcome::GivenUp || ended.kind == Outcome::Unusable) ended.detail = std::move(detail);
    }
    for (const std::string& mark : lines.marks) {
        if (!ours) break;
        Ref parsed = loads(json.get(), mark);
        if (!parsed) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return Verdict::failed();
            PyErr_Clear();
            continue;  // a mark no finish made: nothing to find by it
        }
        out.marks.push_back(std::move(parsed));
    }
    // A line a stop cut short as it was written (a power cut, say) names no number: what this
    // batch writes from here on must not be read as its end.
    if (ours) return drop_cut_line(os, fd_.get(), lines) ? Verdict::done() : Verdict::failed();
    PyErr_Format(PyExc_ValueError, "%R is not the journal of the batch that made %R", journal_.get(), res_path_.get());
    return Verdict::refused("journal not ours", journal_.get());
}

Verdict Ledger::take_over(PyObject* workbook, PyObject* res_path, const Record& record, Py_ssize_t& done)
{
    PyObject* os = loaded_os();
    if (!os) return Verdict::failed();
    res_path_ = Ref::borrow(res_path);
    batch_ = Ref::borrow(record.batch.get());
    numbers_ = record.numbers;
    saved_before_ = done = record.done;
    earlier_ = record.earlier;
    answered_at_ = record.portal;
    Read read;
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
        read.ended.resize(static_cast<std::size_t>(numbers_));
    }
    else {
        Verdict verdict = read_journal(read);
        if (verdict.kind != Verdict::Done) return verdict;
        while (done < numbers_ && read.ended[static_cast<std::size_t>(done)].seen) ++done;
        if (!read.portal.empty()) answered_at_ = read.portal;
    }
    before_ = {};
    for (Py_ssize_t position = 0; position < done; ++position) ++before_[ended_as(read, position)];
    workbook_ = Ref::borrow(workbook);
    portal_recorded_ = record.portal;
    return Verdict::done();
}

Outcome::Kind Ledger::ended_as(const Read& read, Py_ssize_t position) const
{
    const Read::Ended& ended = read.ended[static_cast<std::size_t>(position)];
    if (ended.seen) return ended.kind;
    return position == saved_before_ - 1 ? Outcome::Row : Outcome::NotRecorded;
}

bool Ledger::answered_before(const std::string& address) const
{
    // An earlier version kept no address: a row shows that the portal answered, where it was then.
    if (earlier_) return saved_before_ > 0;
    return !answered_at_.empty() && answered_at_ == address;
}

bool Ledger::let_go(const Record& record)
{
    if (fd_) {
        PyObject* os = loaded_os();
        Lines lines;
        Ours own = os ? ledger::read_journal(os, fd_.get(), record.batch.get(), lines) : Ours::Failed;
        if (own == Ours::Failed) return false;
        // Left by a stop between the last save and its removal.
        if (own == Ours::Ours && !py::call_method(os, "remove", journal_.get())) return false;
    }
    close();
    return true;
}

bool Ledger::commit(Py_ssize_t position, const Outcome& outcome)
{
    in_hand_ = -1;
    if (!recording() || !fd_) return true;
    PyObject* os = loaded_os();
    return os && append_and_flush(os, fd_.get(), line_of(position, outcome, portal::answered_at()));
}

bool Ledger::list_given_up(const Read& read, const std::vector<Ref>& phones)
{
    given_up_ = Ref();
    PyObject* os = loaded_os();
    if (!os) return false;
    std::vector<Py_ssize_t> positions;
    for (std::size_t at = 0; at < read.ended.size(); ++at) {
        Outcome::Kind kind = read.ended[at].kind;
        if (read.ended[at].seen && (kind == Outcome::GivenUp || kind == Outcome::Unusable))
            positions.push_back(static_cast<Py_ssize_t>(at));
    }
    if (positions.empty()) return true;
    Ref path = workbook::companion_name(os, res_path_.get(), kGivenUpEnding);
    if (!path) return false;

    // An earlier finish, stopped before its record was saved, may have placed it already: under
    // the name or the first free one after it, as the file the journal marks.
    if (!read.marks.empty()) {
        PyObject* mark = read.marks.back().get();
        Ref device = PyDict_Check(mark) ? Ref::borrow(py::field(mark, "device")) : Ref();
        Ref inode = device ? Ref::borrow(py::field(mark, "inode")) : Ref();
        if (PyErr_Occurred()) return false;
        // Names are taken in turn: none after a free one.
        for (Py_ssize_t n = 1; inode; ++n) {
            Ref candidate = workbook::free_name_candidate(path.get(), n);
            At at = candidate ? what_is_at(os, candidate.get(), device.get(), inode.get()) : At::Failed;
            if (at == At::Failed) return false;
            if (at == At::Nothing) break;
            if (at == At::Same) {
                given_up_ = std::move(candidate);
                return true;
            }
        }
    }

    Ref workbook_type = py::import_attr("openpyxl.workbook.workbook", "Workbook");
    Ref list = workbook_type ? py::call(workbook_type.get()) : Ref();
    Ref sheet = list ? py::attr(list.get(), "active") : Ref();
    if (!sheet) return false;
    for (Py_ssize_t position : positions) {
        const Read::Ended& ended = read.ended[static_cast<std::size_t>(position)];
        PyObject* detail = ended.detail.get();
        std::string query = utf8_or_empty(detail ? py::field(detail, "query") : nullptr);
        std::string reason;
        bool worded = true;
        if (ended.kind == Outcome::Unusable) {
            std::string field = utf8_or_empty(detail ? py::field(detail, "field") : nullptr);
            worded = console::own_words("given up: the portal's record from {query} cannot be used at {field}",
                                        {{"query", query}, {"field", field}}, reason);
        }
        else {
            Ref recorded = Ref::borrow(detail ? py::field(detail, "cause") : nullptr);
            std::string cause = cause_words(recorded.get());
            worded = cause.empty() ? console::own_words("given up after the login dialogue: {query} kept failing",
                                                        {{"query", query}}, reason)
                                   : console::own_words("given up after the login dialogue: {query} kept failing "
                                                        "({cause})",
                                                        {{"query", query}, {"cause", cause}}, reason);
        }
        if (!worded) return false;
        Ref said = Ref::steal(PyUnicode_FromStringAndSize(reason.data(), static_cast<Py_ssize_t>(reason.size())));
        Ref row = said ? py::list({phones[static_cast<std::size_t>(position)].get(), said.get()}) : Ref();
        if (!row || !workbook::append(sheet.get(), row.get())) return false;
    }

    workbook::Draft draft;
    workbook::Drafted drafted = draft.write(list.get(), path.get());
    if (drafted != workbook::Drafted::Written) {
        if (drafted == workbook::Drafted::Nothing)
            PyErr_Format(PyExc_OSError, "the list of the numbers given up was not written beside %R", res_path_.get());
        return false;
    }
    // The journal marks the file before it takes a name: a finish stopped after that finds it again.
    Ref device, inode;
    if (!draft.identity(device, inode)) return false;
    Ref device_text = Ref::steal(PyObject_Str(device.get()));
    Ref inode_text = device_text ? Ref::steal(PyObject_Str(inode.get())) : Ref();
    if (!inode_text) return false;
    std::string mark = std::string(kGivenUpMark) + "{\"device\": " + text_of(device_text.get()) +
                       ", \"inode\": " + text_of(inode_text.get()) + "}\n";
    if (!append_and_flush(os, fd_.get(), mark)) return false;
    workbook::Claimed placed = workbook::place_free(draft, path.get());
    if (placed.finished.has_failed()) return false;
    given_up_ = std::move(placed.path);
    return placed.finished.go_on();
}

py::Finished Ledger::finish(const std::vector<Ref>& phones)
{
    if (!recording() || !fd_) return py::Finished::done();
    in_hand_ = -1;
    Read read;
    Verdict verdict = read_journal(read);
    if (verdict.kind != Verdict::Done) return py::Finished::failed();
    totals_ = {};
    for (Py_ssize_t position = 0; position < numbers_; ++position) ++totals_[ended_as(read, position)];
    if (!list_given_up(read, phones)) return py::Finished::failed();

    Ref custom = py::attr(workbook_.get(), "custom_doc_props");
    if (!custom || !set_count(workbook_.get(), kDone, numbers_) ||
        !set_property(custom.get(), "BoolProperty", kFinished, Py_True))
        return py::Finished::failed();
    for (int kind = 0; kind < Outcome::kKinds; ++kind)
        if (!set_count(workbook_.get(), (std::string(kOutcomePrefix) + kOutcomeIds[kind]).c_str(),
                       totals_[static_cast<std::size_t>(kind)]))
            return py::Finished::failed();
    if (given_up_) {
        PyObject* os = loaded_os();
        Ref os_path = os ? py::attr(os, "path") : Ref();
        Ref name = os_path ? py::call_method(os_path.get(), "basename", given_up_.get()) : Ref();
        if (!name || !set_path(custom.get(), kGivenUp, kGivenUpBytes, name.get())) return py::Finished::failed();
    }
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
    if (in_hand_ >= 0) saved_a_row_ = true;
    if (workbook_.get() != workbook) return true;
    std::string at = portal::answered_at();
    if (!at.empty() && at != portal_recorded_) {
        Ref custom = py::attr(workbook, "custom_doc_props");
        Ref address = custom ? Ref::steal(PyUnicode_FromStringAndSize(at.data(), static_cast<Py_ssize_t>(at.size())))
                             : Ref();
        if (!address || !set_property(custom.get(), "StringProperty", kPortal, address.get())) return false;
        portal_recorded_ = std::move(at);
    }
    if (in_hand_ < 0) return true;
    return set_count(workbook, kDone, in_hand_ + 1);
}

}  // namespace ledger
