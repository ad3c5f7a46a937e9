// The input spreadsheet: the checks on its path, the file read with every cell as stored, and
// the rules that turn the first column's cells into the phone list.
#include "batch/input.hpp"
#include "batch/xlsx_input.hpp"
#include "common/files.hpp"
#include "common/namespace.hpp"
#include "common/state.hpp"

#include <cerrno>
#include <cmath>
#include <string>
#include <string_view>

namespace batch {
namespace {

// How much of an input is looked at to tell what it is: its first bytes, and for a compound file
// as far as its directory of streams is likely to lie.
constexpr Py_ssize_t kHead = 4096;
constexpr Py_ssize_t kContainer = 1 << 20;

// What the first bytes of a file say of it, as far as the batch's choice goes: a workbook of a
// format the spreadsheet libraries read is let through to them, which tell a damaged one.
enum class Looks { Workbook, Empty, Text, WebPage, Other };

constexpr std::string_view kCompoundFile{"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8};  // .xls, and any protected workbook

Looks looks(std::string_view head)
{
    if (head.empty()) return Looks::Empty;
    // .xlsx and .ods are zip archives; .xls is a compound file, or a bare stream of records in
    // the oldest versions, which has a NUL among its first bytes and so is never taken for text.
    for (std::string_view signature : {kCompoundFile, std::string_view("PK\x03\x04"), std::string_view("PK\x05\x06"),
                                       std::string_view("PK\x07\x08")})
        if (head.substr(0, signature.size()) == signature) return Looks::Workbook;
    // Text saved as "Unicode text" is UTF-16 behind its byte-order mark: looked at through its
    // ASCII characters, anything else standing as '?'.
    std::string narrowed;
    if (head.size() >= 2 && (head.substr(0, 2) == "\xff\xfe" || head.substr(0, 2) == "\xfe\xff")) {
        const bool little = head[0] == '\xff';
        for (std::size_t i = 2; i + 1 < head.size(); i += 2) {
            unsigned char low = static_cast<unsigned char>(head[little ? i : i + 1]);
            unsigned char high = static_cast<unsigned char>(head[little ? i + 1 : i]);
            narrowed.push_back(high == 0 && low < 0x80 ? static_cast<char>(low) : '?');
        }
        head = narrowed;
    }
    else if (head.substr(0, 3) == "\xef\xbb\xbf") {
        head.remove_prefix(3);
    }
    std::size_t start = head.find_first_not_of(" \t\r\n");
    std::string opening(head.substr(start == std::string_view::npos ? head.size() : start, 16));
    for (char& c : opening) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (std::string_view tag : {"<!doctype html", "<html", "<?xml", "<table", "<meta", "<head", "<body"})
        if (std::string_view(opening).substr(0, tag.size()) == tag) return Looks::WebPage;
    return head.find('\0') == std::string_view::npos ? Looks::Text : Looks::Other;
}

// The first `limit` bytes of the file at `source`, as `kind` tells; in `head`, which views
// `bytes`, when Opened.
files::Regular::Kind first_bytes(PyObject* source, Py_ssize_t limit, Ref& bytes, std::string_view& head)
{
    files::Head read = files::read_head(source, limit);
    if (read.kind != files::Regular::Opened) return read.kind;
    bytes = std::move(read.bytes);
    head = std::string_view(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return files::Regular::Opened;
}

// Whether the module's `pd` is the pandas the load imported. Where the module has no `pd`, the
// read raises the lookup's error at its own step.
enum class [[nodiscard]] Reader { Failed, Callers, Loaded };
Reader reads_with(PyObject* module)
{
    PyObject* key = py::name("pd");
    if (!key) return Reader::Failed;
    PyObject* pd = PyDict_GetItemWithError(PyModule_GetDict(module), key);  // borrowed
    if (!pd) return PyErr_Occurred() ? Reader::Failed : Reader::Callers;
    return pd == process::state().pandas.get() ? Reader::Loaded : Reader::Callers;
}

// What the first bytes say the input is, when they say it is no workbook: by the id of the
// record's vorlek_what, and in the library caller's words; both null for what may be one.
struct NoWorkbook {
    const char* what = nullptr;
    const char* words = nullptr;
};

NoWorkbook no_workbook(std::string_view head)
{
    switch (looks(head)) {
    case Looks::Empty: return {"empty file", "an empty file"};
    case Looks::Text: return {"text file", "a text file"};
    case Looks::WebPage: return {"web page", "a web page"};
    case Looks::Workbook:
    case Looks::Other: break;
    }
    return {};
}

// The input's kind told from its first bytes, before anything is made: true for what may be a
// workbook; a refusal for what is sure not to be one.
bool may_be_a_workbook(PyObject* source, const char*& what)
{
    Ref bytes;
    std::string_view head;
    switch (first_bytes(source, kHead, bytes, head)) {
    case files::Regular::Failed:
        // The name is there and no folder: a file that cannot be opened (no permission to read it),
        // or one gone meanwhile, which the error's kind tells.
        if (PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_FileNotFoundError))
            what = "input not opened";
        return false;
    case files::Regular::NotRegular:
        what = "input not a file";
        PyErr_Format(PyExc_ValueError, "the input %R is not a regular file", source);
        return false;
    case files::Regular::Opened: break;
    }
    NoWorkbook found = no_workbook(head);
    if (!found.what) return true;
    what = found.what;
    PyErr_Format(PyExc_ValueError, "the input %R is %s, not a workbook", source, found.words);
    return false;
}

// The system's error `code` about `source`, as the interpreter raises it (FileNotFoundError for
// ENOENT, and so on); false.
bool refuse(int code, PyObject* source)
{
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source);
    return false;
}

// Whether the spreadsheet library reads a cell as missing: no number to look up.
enum class [[nodiscard]] Cell { Failed, Present, Missing };
Cell is_missing(PyObject* module, PyObject* cell)
{
    if (cell == Py_None) return Cell::Missing;
    if (PyUnicode_Check(cell) || PyLong_Check(cell)) return Cell::Present;
    if (PyFloat_Check(cell)) return std::isnan(PyFloat_AS_DOUBLE(cell)) ? Cell::Missing : Cell::Present;
    Ref pd = ns::global(module, "pd");
    if (!pd) return Cell::Failed;
    Ref answer = py::call_method(pd.get(), "isna", cell);
    if (!answer) return Cell::Failed;
    return answer.get() == Py_True ? Cell::Missing : Cell::Present;
}

// A number cell reaches the pipeline as its digits (a whole float as the integer's); a text cell
// as its text without surrounding blanks; any other cell as its text. Empty for a cell of
// blanks only, which holds no number either.
Ref phone_text(PyObject* cell)
{
    if (PyUnicode_Check(cell)) return py::call_method(cell, "strip");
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

// The cells of the frame's first column; none when the sheet has no cell at all, which gives a
// frame without columns.
bool frame_column(PyObject* frame, std::vector<Ref>& cells)
{
    Ref columns = py::attr(frame, "columns");
    if (!columns) return false;
    Py_ssize_t width = PyObject_Length(columns.get());
    if (width < 0) return false;
    if (width == 0) return true;

    Ref label = Ref::steal(PyLong_FromLong(0));
    if (!label) return false;
    Ref column = Ref::steal(PyObject_GetItem(frame, label.get()));
    if (!column) return false;
    Ref listed = py::call_method(column.get(), "tolist");
    if (!listed) return false;
    Ref iterator = Ref::steal(PyObject_GetIter(listed.get()));
    if (!iterator) return false;
    while (Ref cell = Ref::steal(PyIter_Next(iterator.get()))) cells.push_back(std::move(cell));
    return !PyErr_Occurred();
}

// The first column's cells as text, in sheet order, as the file stores them; missing and blank
// cells left out.
bool phone_list(PyObject* module, const std::vector<Ref>& cells, std::vector<Ref>& phones)
{
    for (const Ref& cell : cells) {
        Cell missing = is_missing(module, cell.get());
        if (missing == Cell::Failed) return false;
        if (missing == Cell::Missing) continue;
        Ref text = phone_text(cell.get());
        if (!text) return false;
        if (PyUnicode_Check(text.get()) && PyUnicode_GetLength(text.get()) == 0) continue;
        phones.push_back(std::move(text));
    }
    return true;
}

// The spreadsheet library's errors about a file it cannot read ("Excel file format cannot be
// determined", a damaged archive) do not say which file: the pending error gets a note naming
// the input, which the agent has to fix. Its kind and message stay as they are; an error of the
// system that names the input already is left alone.
void name_the_input(PyObject* source)
{
    if (py::stop_requested()) return;
    Ref error = py::take_error();
    if (!error) return;
    Ref named = PyErr_GivenExceptionMatches(error.get(), PyExc_OSError)
                    ? Ref::steal(PyObject_GetAttrString(error.get(), "filename"))
                    : Ref::borrow(Py_None);
    int same = named ? PyObject_RichCompareBool(named.get(), source, Py_EQ) : -1;
    if (same == 0) {
        Ref note = Ref::steal(PyUnicode_FromFormat("reading the input %R", source));
        if (note) Ref added = py::call_method(error.get(), "add_note", note.get());
    }
    PyErr_Clear();  // a note that cannot be added leaves the error as it was
    py::set_error(std::move(error));
}

// The input spreadsheet's first column as stored: every cell keeps the type it has in the file
// (the library would otherwise turn a column of numeric texts into numbers, a leading zero lost),
// and texts such as "NA" stay texts. With the pandas the module loaded, an .xlsx input is read
// cell by cell, in memory that grows with the first column alone: the library's own read builds
// every row as wide as the widest, so a few bytes of file can ask for billions of cells. Any
// other `pd` is the caller's, and is asked as it always was.
bool read_input(PyObject* module, PyObject* source, std::vector<Ref>& cells)
{
    Ref pd = ns::global(module, "pd");
    if (!pd) return false;
    if (pd.get() == process::state().pandas.get()) {
        switch (first_column(source, cells)) {
        case Reading::Failed:
            name_the_input(source);
            return false;
        case Reading::Read: return true;
        case Reading::Declined: break;
        }
    }
    Ref read_excel = py::attr(pd.get(), "read_excel");
    if (!read_excel) return false;
    PyObject* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    Ref frame = py::call(read_excel.get(), {source},
                         {{"header", Py_None}, {"dtype", object_type}, {"na_filter", Py_False}});
    if (!frame) {
        name_the_input(source);
        return false;
    }
    return frame_column(frame.get(), cells);
}

}  // namespace

bool input_can_be_read(PyObject* module, PyObject* source, const char*& what)
{
    what = nullptr;
    PyObject* os = process::loaded(process::state().os);
    if (!os) return false;
    Ref os_path = py::attr(os, "path");
    if (!os_path) return false;
    Ref exists = py::call_method(os_path.get(), "exists", source);
    if (!exists) return false;
    if (exists.get() == Py_True) {
        Ref is_folder = py::call_method(os_path.get(), "isdir", source);
        if (!is_folder) return false;
        if (is_folder.get() == Py_True) return refuse(EISDIR, source);
        Reader reader = reads_with(module);
        return reader == Reader::Callers || (reader == Reader::Loaded && may_be_a_workbook(source, what));
    }
    Ref pd = ns::global(module, "pd");
    if (!pd) return false;
    if (pd.get() == process::state().pandas.get()) return refuse(ENOENT, source);
    // A `pd` of the caller's may read what no file holds; the result, made beside the input, still
    // needs its folder.
    Ref folder = py::call_method(os_path.get(), "dirname", source);
    if (!folder) return false;
    if (PyUnicode_Check(folder.get()) && PyUnicode_GetLength(folder.get()) == 0) return true;  // the working folder
    Ref is_folder = py::call_method(os_path.get(), "isdir", folder.get());
    if (!is_folder) return false;
    return is_folder.get() == Py_True || refuse(ENOENT, source);
}

const char* what_input_is(PyObject* source)
{
    ErrorAside failure;  // the read's error is the one to report
    Ref bytes;
    std::string_view head;
    switch (first_bytes(source, kContainer, bytes, head)) {
    case files::Regular::Failed: return nullptr;
    case files::Regular::NotRegular: return "input not a file";
    case files::Regular::Opened: break;
    }
    if (const char* what = no_workbook(head).what) return what;
    // A workbook saved with a password is an encrypted package inside a compound file, beside a
    // stream named EncryptionInfo; the directory holds the names in UTF-16.
    constexpr char kEncryption[] = "E\0n\0c\0r\0y\0p\0t\0i\0o\0n\0I\0n\0f\0o\0";
    if (head.substr(0, kCompoundFile.size()) == kCompoundFile &&
        head.find(std::string_view(kEncryption, sizeof kEncryption - 1)) != std::string_view::npos)
        return "protected";
    return "damaged";
}

bool read_phones(PyObject* module, PyObject* source, std::vector<Ref>& phones)
{
    std::vector<Ref> cells;
    return read_input(module, source, cells) && phone_list(module, cells, phones);
}

}  // namespace batch
