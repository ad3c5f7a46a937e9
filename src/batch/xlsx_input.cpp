// The first column of an .xlsx input. The workbook library reads what is small and tells how
// cells are to be read (which sheet is first, where the shared texts are, which styles are dates,
// the calendar); the sheet and the shared texts, which grow with the cells, are read here, as
// streams, keeping only the first column. Each cell is given the value the spreadsheet library's
// own reading gives it (the workbook library's reader in read-only mode, then the spreadsheet
// library's conversion of each cell), so a list reads the same either way.
#include "batch/xlsx_input.hpp"
#include "xlsx/sheet_reader.hpp"

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <utility>

namespace batch {
namespace {

// The spreadsheet library's signatures: an old binary workbook, and a zip archive.
constexpr std::string_view kOldSignatures[] = {
    std::string_view("\x09\x00\x04\x00\x07\x00\x10\x00", 8), std::string_view("\x09\x02\x06\x00\x00\x00\x10\x00", 8),
    std::string_view("\x09\x04\x06\x00\x00\x00\x10\x00", 8), std::string_view("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8)};
constexpr std::string_view kZipSignature = "PK\x03\x04";

// The interpreter's own errors that say only that a library lacks something this reading takes.
bool missing_piece()
{
    if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
}

// What the workbook library offers this reading, taken anew for each input: a library
// imported, upgraded or patched since stays in charge of what it decides.
struct ReaderParts {
    Ref excel_reader;      // openpyxl.reader.excel.ExcelReader
    Ref apply_stylesheet;  // openpyxl.styles.stylesheet.apply_stylesheet
    Ref shared_strings;    // the content type of the shared texts' part
    Ref from_excel;        // a date's serial number to a date
    Ref from_iso8601;      // a date cell's text to a date
    Ref coordinate;        // openpyxl.utils.cell.coordinate_to_tuple
};

// True with every piece taken; false with none of them there (nothing set), or with an
// exception set (`failed`).
bool take_library(ReaderParts& lib, bool& failed)
{
    lib.excel_reader = py::import_attr("openpyxl.reader.excel", "ExcelReader");
    lib.apply_stylesheet = lib.excel_reader ? py::import_attr("openpyxl.styles.stylesheet", "apply_stylesheet") : Ref();
    lib.shared_strings = lib.apply_stylesheet ? py::import_attr("openpyxl.xml.constants", "SHARED_STRINGS") : Ref();
    lib.from_excel = lib.shared_strings ? py::import_attr("openpyxl.utils.datetime", "from_excel") : Ref();
    lib.from_iso8601 = lib.from_excel ? py::import_attr("openpyxl.utils.datetime", "from_ISO8601") : Ref();
    lib.coordinate = lib.from_iso8601 ? py::import_attr("openpyxl.utils.cell", "coordinate_to_tuple") : Ref();
    bool complete = static_cast<bool>(lib.coordinate);
    for (const char* method : {"read_manifest", "read_workbook"}) {
        if (!complete) break;
        int has = PyObject_HasAttrString(lib.excel_reader.get(), method);
        complete = has == 1;
    }
    if (complete) return true;
    failed = PyErr_Occurred() && !missing_piece();
    return false;
}

// Closes a file object or an archive member when the reading ends, however it ends.
class Closing {
public:
    explicit Closing(Ref object) : object_(std::move(object)) {}
    ~Closing()
    {
        if (!object_) return;
        ErrorAside pending;
        Ref closed = py::call_method(object_.get(), "close");
    }
    PyObject* get() const { return object_.get(); }
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

private:
    Ref object_;
};

// Whether `file` is what the spreadsheet library reads as an .xlsx workbook: a zip archive (after
// no old workbook's signature) that holds "xl/workbook.xml", its names compared as that library
// compares them. Other otherwise, and when the archive cannot be read at all, for the library to
// say why in its own words; Failed with an exception set.
enum class [[nodiscard]] Kind { Failed, Other, Xlsx };
Kind is_xlsx(PyObject* file)
{
    Ref eight = Ref::steal(PyLong_FromLong(8));
    Ref head = eight ? py::call_method(file, "read", eight.get()) : Ref();
    if (!head) return Kind::Failed;
    if (!PyBytes_Check(head.get())) return Kind::Other;
    std::string_view start(PyBytes_AS_STRING(head.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(head.get())));
    for (std::string_view signature : kOldSignatures)
        if (start.substr(0, signature.size()) == signature) return Kind::Other;
    if (start.substr(0, kZipSignature.size()) != kZipSignature) return Kind::Other;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero || !py::call_method(file, "seek", zero.get())) return Kind::Failed;

    Ref zip_type = py::import_attr("zipfile", "ZipFile");
    if (!zip_type) return Kind::Failed;
    Ref archive = py::call(zip_type.get(), file);
    if (!archive) return py::stop_requested() ? Kind::Failed : (PyErr_Clear(), Kind::Other);
    Closing closing(Ref::borrow(archive.get()));
    Ref names = py::call_method(archive.get(), "namelist");
    if (!names) return Kind::Failed;
    Ref iterator = Ref::steal(PyObject_GetIter(names.get()));
    if (!iterator) return Kind::Failed;
    Ref backslash = py::text("\\");
    Ref slash = py::text("/");
    Ref wanted = py::text("xl/workbook.xml");
    if (!backslash || !slash || !wanted) return Kind::Failed;
    int found = 0;
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref forward = py::call_method(name.get(), "replace", backslash.get(), slash.get());
        Ref lower = forward ? py::call_method(forward.get(), "lower") : Ref();
        if (!lower) return Kind::Failed;
        found = PyObject_RichCompareBool(lower.get(), wanted.get(), Py_EQ);
        if (found != 0) break;
    }
    if (found < 0 || PyErr_Occurred()) return Kind::Failed;
    if (!py::call_method(file, "seek", zero.get())) return Kind::Failed;
    return found ? Kind::Xlsx : Kind::Other;
}

// The parts of the workbook that tell how to read the cells, as the workbook library reads them.
struct Book {
    Ref reader;             // the library's reader of this file
    Ref archive;
    Ref epoch;
    Ref date_styles;        // the styles whose number format is a date
    Ref duration_styles;    // those whose format is a duration
    Ref sheet_part;         // the first worksheet's part
    Ref strings_part;       // the shared texts' part, if any
};

bool open_book(const ReaderParts& lib, PyObject* file, Book& book)
{
    book.reader = py::call(lib.excel_reader.get(), {file},
                           {{"read_only", Py_True}, {"data_only", Py_True}, {"keep_links", Py_False}});
    if (!book.reader || !py::call_method(book.reader.get(), "read_manifest") ||
        !py::call_method(book.reader.get(), "read_workbook"))
        return false;
    book.archive = py::attr(book.reader.get(), "archive");
    Ref workbook = book.archive ? py::attr(book.reader.get(), "wb") : Ref();
    if (!workbook || !py::call(lib.apply_stylesheet.get(), book.archive.get(), workbook.get())) return false;
    book.epoch = py::attr(workbook.get(), "epoch");
    book.date_styles = book.epoch ? py::attr(workbook.get(), "_date_formats") : Ref();
    book.duration_styles = book.date_styles ? py::attr(workbook.get(), "_timedelta_formats") : Ref();
    if (!book.duration_styles) return false;

    // The first sheet that is a worksheet and is in the archive, as the library lists them.
    Ref parser = py::attr(book.reader.get(), "parser");
    Ref present = parser ? py::attr(book.reader.get(), "valid_files") : Ref();
    Ref sheets = present ? py::call_method(parser.get(), "find_sheets") : Ref();
    Ref iterator = sheets ? Ref::steal(PyObject_GetIter(sheets.get())) : Ref();
    Ref chart = py::text("chartsheet");
    if (!iterator || !chart) return false;
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref relation = Ref::steal(PySequence_GetItem(entry.get(), 1));
        Ref target = relation ? py::attr(relation.get(), "target") : Ref();
        if (!target) return false;
        int there = PySequence_Contains(present.get(), target.get());
        if (there < 0) return false;
        if (!there) continue;
        Ref type = py::attr(relation.get(), "Type");
        int is_chart = type ? PySequence_Contains(type.get(), chart.get()) : -1;
        if (is_chart < 0) return false;
        if (is_chart) continue;
        book.sheet_part = std::move(target);
        break;
    }
    if (PyErr_Occurred()) return false;
    if (!book.sheet_part) {
        PyErr_SetString(PyExc_ValueError, "Worksheet index 0 is invalid, 0 worksheets found");
        return false;
    }

    Ref package = py::attr(book.reader.get(), "package");
    Ref strings = package ? py::call_method(package.get(), "find", lib.shared_strings.get()) : Ref();
    if (!strings) return false;
    if (strings.get() != Py_None) {
        Ref name = py::attr(strings.get(), "PartName");
        if (!name) return false;
        book.strings_part = Ref::steal(PySequence_GetSlice(name.get(), 1, PY_SSIZE_T_MAX));
        if (!book.strings_part) return false;
    }
    return true;
}

Ref decoded(const std::string& text)
{
    return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

bool plain_digits(std::string_view text)
{
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

long long digits_value(std::string_view text)
{
    long long value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

// int(text), as the interpreter reads it.
Ref python_int(const std::string& text)
{
    if (plain_digits(text)) return Ref::steal(PyLong_FromLongLong(digits_value(text)));
    Ref unicode = decoded(text);
    return unicode ? Ref::steal(PyLong_FromUnicodeObject(unicode.get(), 10)) : Ref();
}

// A whole number far beyond any sheet's rows stands for all of them alike: only the order of
// rows matters here.
long long clamped(PyObject* number)
{
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow > 0) return LLONG_MAX / 2;
    if (overflow < 0) return LLONG_MIN / 2;
    return std::clamp(value, LLONG_MIN / 2, LLONG_MAX / 2);
}

// The number of a row's "r": an integer, or a float that is whole, as the library reads it.
bool row_number(const std::string& text, long long& row)
{
    if (plain_digits(text)) {
        row = digits_value(text);
        return true;
    }
    Ref number = python_int(text);
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
        PyErr_Clear();
        Ref unicode = decoded(text);
        Ref real = unicode ? Ref::steal(PyFloat_FromString(unicode.get())) : Ref();
        if (!real) return false;
        double value = PyFloat_AS_DOUBLE(real.get());
        if (value != static_cast<double>(static_cast<long long>(value)) || value > 1e18 || value < -1e18) {
            PyErr_Format(PyExc_ValueError, "%U is not a valid row number", unicode.get());
            return false;
        }
        number = Ref::steal(PyLong_FromDouble(value));
        if (!number) return false;
    }
    row = clamped(number.get());
    return !PyErr_Occurred();
}

// The column of a cell's "r" (a reference such as "A1"), read as the library reads it: letters up
// to the first digit, then the row's digits.
bool column_number(const ReaderParts& lib, const std::string& reference, long long& column)
{
    std::size_t digit = reference.find_first_of("0123456789");
    if (digit != std::string::npos && digit >= 1 && digit <= 3 &&
        plain_digits(std::string_view(reference).substr(digit))) {
        long long value = 0;
        std::size_t i = 0;
        for (; i < digit; ++i) {
            char c = reference[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c < 'A' || c > 'Z') break;
            value = value * 26 + (c - 'A' + 1);
        }
        if (i == digit) {
            column = value;
            return true;
        }
    }
    // Anything else is the library's to read, or to refuse with its own error.
    Ref text = decoded(reference);
    Ref pair = text ? py::call(lib.coordinate.get(), text.get()) : Ref();
    Ref second = pair ? Ref::steal(PySequence_GetItem(pair.get(), 1)) : Ref();
    if (!second) return false;
    column = clamped(second.get());
    return !PyErr_Occurred();
}

// A value of the first column: an object, or the index of a shared text not read yet.
struct Value {
    Ref object;
    long long shared = 0;
    bool is_shared = false;
    bool present() const { return object || is_shared; }
};

// How the spreadsheet library turns a number cell's value into its own: a whole number as an
// integer, any other as a float.
Ref whole_if_whole(Ref number)
{
    if (!PyFloat_Check(number.get())) return number;
    Ref whole = Ref::steal(PyNumber_Long(number.get()));
    if (!whole) return {};
    int equal = PyObject_RichCompareBool(whole.get(), number.get(), Py_EQ);
    if (equal < 0) return {};
    return equal ? std::move(whole) : std::move(number);
}

// The cell's value as the two libraries read it together; nothing for an empty or error cell.
bool value_of(const ReaderParts& lib, const Book& book, xlsx::RawCell& cell, Value& out)
{
    out = Value();
    // The library reads a cell's style before anything else, whatever the cell holds.
    Ref style = Ref::steal(PyLong_FromLong(0));
    if (cell.has_style) style = cell.style.empty() ? Ref::borrow(Py_None) : python_int(cell.style);
    if (!style) return false;
    if (cell.type == "inlineStr") {
        if (!cell.has_inline) return true;
        std::string content = cell.inline_text.content();
        if (content.empty()) return true;
        out.object = decoded(content);
        return static_cast<bool>(out.object);
    }
    if (cell.value.empty() || cell.type == "e") return true;
    if (cell.type == "n") {
        const bool real = cell.value.find_first_of(".Ee") != std::string::npos;
        Ref number;
        if (real) {
            Ref text = decoded(cell.value);
            number = text ? Ref::steal(PyFloat_FromString(text.get())) : Ref();
        }
        else {
            number = python_int(cell.value);
        }
        if (!number) return false;
        int date = style.get() == Py_None ? 0 : PySequence_Contains(book.date_styles.get(), style.get());
        if (date < 0) return false;
        if (!date) {
            out.object = whole_if_whole(std::move(number));
            return static_cast<bool>(out.object);
        }
        int duration = PySequence_Contains(book.duration_styles.get(), style.get());
        if (duration < 0) return false;
        out.object = py::call(lib.from_excel.get(), {number.get(), book.epoch.get()},
                              {{"timedelta", duration ? Py_True : Py_False}});
        // A serial number beyond the calendar is the library's error cell, which gives no number.
        if (!out.object && (PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_ValueError)))
            PyErr_Clear();
        return !PyErr_Occurred();
    }
    if (cell.type == "s") {
        Ref index = python_int(cell.value);
        if (!index) return false;
        int overflow = 0;
        out.shared = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return false;
        }
        out.is_shared = true;
        return true;
    }
    if (cell.type == "b") {
        Ref number = python_int(cell.value);
        if (!number) return false;
        int truth = PyObject_IsTrue(number.get());
        if (truth < 0) return false;
        out.object = Ref::borrow(truth ? Py_True : Py_False);
        return true;
    }
    Ref text = decoded(cell.value);
    if (!text) return false;
    out.object = cell.type == "d" ? py::call(lib.from_iso8601.get(), text.get()) : std::move(text);
    return static_cast<bool>(out.object);
}

// Reads the archive member `name` with `read` (one of the format's readers).
template <class Reading, class User>
bool read_member(const Book& book, PyObject* name, const char* part, Reading read, User& user)
{
    Ref stream = py::call_method(book.archive.get(), "open", name);
    if (!stream) return false;
    Closing closing(std::move(stream));
    return read(closing.get(), part, user);
}

// The first column's values, as the two libraries read them together, into `values`.
class ColumnValues final : public xlsx::FirstColumnUser {
public:
    ColumnValues(const ReaderParts& lib, const Book& book, std::vector<Value>& values)
        : lib_(lib), book_(book), values_(values)
    {
    }
    bool row_number(const std::string& text, long long& row) override { return batch::row_number(text, row); }
    bool column_number(const std::string& reference, long long& column) override
    {
        return batch::column_number(lib_, reference, column);
    }
    // Read at the cell's end, in a row the library may yet pass over: it fails where the library does.
    bool cell(xlsx::RawCell& cell) override { return value_of(lib_, book_, cell, row_value_); }
    void row_ended(bool in_order) override
    {
        if (in_order && row_value_.present()) values_.push_back(std::move(row_value_));
        row_value_ = Value();
    }

private:
    const ReaderParts& lib_;
    const Book& book_;
    std::vector<Value>& values_;
    Value row_value_;
};

// The shared texts at the indexes wanted (in order, each once), or, with none wanted, how many
// the table holds.
class SharedTexts final : public xlsx::SharedTextsUser {
public:
    explicit SharedTexts(const std::vector<long long>& wanted) : wanted_(wanted), texts_(wanted.size()) {}
    bool wanted(long long index) override
    {
        count_ = index + 1;
        return next_ < wanted_.size() && wanted_[next_] == index;
    }
    bool text(long long, const xlsx::TextParts& parts) override
    {
        // The library drops the escape's prefix that writers put before a literal "_x".
        std::string content = parts.content();
        for (std::size_t at = content.find("x005F_"); at != std::string::npos; at = content.find("x005F_", at))
            content.erase(at, 6);
        texts_[next_] = decoded(content);
        return static_cast<bool>(texts_[next_++]);
    }
    bool complete() const { return next_ == wanted_.size(); }
    long long count() const { return count_; }
    PyObject* at(std::size_t i) const { return texts_[i].get(); }

private:
    const std::vector<long long>& wanted_;
    std::vector<Ref> texts_;
    std::size_t next_ = 0;
    long long count_ = 0;
};

// The shared texts the column refers to, and no others, put in place. An index past the
// table's end is refused as the library's list refuses it; a negative one counts from the end.
bool read_strings(const Book& book, std::vector<Value>& values)
{
    bool any = false, negative = false;
    for (const Value& value : values) {
        any = any || value.is_shared;
        negative = negative || (value.is_shared && value.shared < 0);
    }
    if (!any) return true;
    long long count = 0;
    if (negative && book.strings_part) {
        const std::vector<long long> none;
        SharedTexts counting(none);
        if (!read_member(book, book.strings_part.get(), "the shared texts", xlsx::read_shared_texts, counting))
            return false;
        count = counting.count();
    }
    std::vector<long long> wanted;
    for (Value& value : values) {
        if (!value.is_shared) continue;
        if (value.shared < 0) value.shared += count;
        if (value.shared < 0) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return false;
        }
        wanted.push_back(value.shared);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    SharedTexts texts(wanted);
    if (book.strings_part &&
        !read_member(book, book.strings_part.get(), "the shared texts", xlsx::read_shared_texts, texts))
        return false;
    if (!texts.complete()) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return false;
    }
    for (Value& value : values) {
        if (!value.is_shared) continue;
        auto at = std::lower_bound(wanted.begin(), wanted.end(), value.shared) - wanted.begin();
        value.object = Ref::borrow(texts.at(static_cast<std::size_t>(at)));
        value.is_shared = false;
    }
    return true;
}

}  // namespace

Reading first_column(PyObject* source, std::vector<Ref>& cells)
{
    Ref io_open = py::import_attr("io", "open");
    Ref mode = py::text("rb");
    if (!io_open || !mode) return Reading::Failed;
    Ref opened = py::call(io_open.get(), source, mode.get());
    if (!opened) return Reading::Failed;
    Closing file(std::move(opened));
    Kind kind = is_xlsx(file.get());
    if (kind == Kind::Failed) return Reading::Failed;
    if (kind == Kind::Other) return Reading::Declined;
    ReaderParts lib;
    bool failed = false;
    if (!take_library(lib, failed)) return failed ? Reading::Failed : Reading::Declined;

    Book book;
    std::vector<Value> values;
    ColumnValues column(lib, book, values);
    if (!open_book(lib, file.get(), book) ||
        !read_member(book, book.sheet_part.get(), "the first worksheet", xlsx::read_first_column, column) ||
        !read_strings(book, values))
        return Reading::Failed;
    cells.reserve(values.size());
    for (Value& value : values) {
        // An empty shared text, like an empty cell, gives no number.
        if (PyUnicode_Check(value.object.get()) && PyUnicode_GET_LENGTH(value.object.get()) == 0) continue;
        cells.push_back(std::move(value.object));
    }
    return Reading::Read;
}

}  // namespace batch
