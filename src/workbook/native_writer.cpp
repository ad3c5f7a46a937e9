// The native writer: cells, document properties and the zip package, byte for byte as the
// workbook library writes them (its XML serialiser's escapes, empty elements and attribute order),
// so that every reader sees in the file what it sees in the library's own.
#include "workbook/native_writer.hpp"
#include "common/text.hpp"

#include <datetime.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace workbook::native {
namespace {

// ---- zlib --------------------------------------------------------------------------------------

// The interpreter's own zlib module rather than the system's library found at build time: it adds
// no build dependency (a fresh machine's `pip install .` needs no zlib headers), and the
// workbook library's own save compresses through this very module, so wherever that save works
// this writer does too. Its calls cost microseconds a save; the deflating itself is zlib's C.
// zlib's crc32_combine, which the module lacks, is a few lines below.
struct Zlib {
    Ref compressobj;
    Ref crc32;
};

const Zlib* zlib()
{
    static Zlib& kept = *new Zlib();  // never destroyed: see common/state.cpp
    if (kept.crc32) return &kept;
    Ref module = Ref::steal(PyImport_ImportModule("zlib"));
    if (!module) return nullptr;
    Ref compressobj = py::attr(module.get(), "compressobj");
    Ref crc32 = py::attr(module.get(), "crc32");
    if (!compressobj || !crc32) return nullptr;
    kept.compressobj = std::move(compressobj);
    kept.crc32 = std::move(crc32);
    return &kept;
}

// Our own bytes lent to a zlib call without a copy; the view is dropped before they change.
Ref view(std::string_view data)
{
    return Ref::steal(PyMemoryView_FromMemory(const_cast<char*>(data.data()), static_cast<Py_ssize_t>(data.size()),
                                              PyBUF_READ));
}

bool append_bytes(std::string& out, PyObject* bytes)
{
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
    out.append(data, static_cast<std::size_t>(size));
    return true;
}

// The library's archive deflates at zlib's default level, as a raw stream inside the zip entry.
Ref new_compressor()
{
    const Zlib* z = zlib();
    if (!z) return {};
    Ref level = Ref::steal(PyLong_FromLong(6));
    Ref method = Ref::steal(PyLong_FromLong(8));  // DEFLATED
    Ref bits = Ref::steal(PyLong_FromLong(-15));  // no zlib header: a zip entry's raw stream
    if (!level || !method || !bits) return {};
    return py::call(z->compressobj.get(), level.get(), method.get(), bits.get());
}

bool compress(PyObject* compressor, std::string_view data, std::string& out)
{
    Ref input = view(data);
    if (!input) return false;
    Ref given = py::call_method(compressor, "compress", input.get());
    return given && append_bytes(out, given.get());
}

bool end_stream(PyObject* compressor, std::string& out)
{
    Ref given = py::call_method(compressor, "flush");
    return given && append_bytes(out, given.get());
}

bool crc32(std::string_view data, std::uint32_t& crc)
{
    const Zlib* z = zlib();
    if (!z) return false;
    Ref input = view(data);
    Ref start = Ref::steal(PyLong_FromUnsignedLong(crc));
    if (!input || !start) return false;
    Ref result = py::call(z->crc32.get(), input.get(), start.get());
    if (!result) return false;
    unsigned long value = PyLong_AsUnsignedLong(result.get());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    crc = static_cast<std::uint32_t>(value);
    return true;
}

// CRC-32 arithmetic: polynomials over GF(2) modulo the CRC's, bit-reversed as the CRC keeps them.
constexpr std::uint32_t kPolynomial = 0xEDB88320u;

constexpr std::uint32_t multiply_mod_p(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t product = 0;
    for (std::uint32_t m = 1u << 31; m; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(2^k) modulo the polynomial, for k from 0 to 63.
constexpr std::array<std::uint32_t, 64> kPowers = [] {
    std::array<std::uint32_t, 64> table{};
    std::uint32_t p = 1u << 30;  // x^1
    for (auto& entry : table) {
        entry = p;
        p = multiply_mod_p(p, p);
    }
    return table;
}();

// The CRC-32 of A followed by B, from the CRC-32s of A and of B and the length of B, as zlib's
// crc32_combine gives it: A's CRC moved past B's length in bytes (x^(8 * length)), then B's added.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b)
{
    std::uint32_t shift = 1u << 31;  // x^0
    for (unsigned k = 3; length_b; length_b >>= 1, ++k)
        if (length_b & 1) shift = multiply_mod_p(kPowers[k & 63], shift);
    return multiply_mod_p(shift, crc_a) ^ crc_b;
}

// ---- XML -----------------------------------------------------------------------------------------

// The escapes of the library's serialiser (the standard library's ElementTree): &, < and > in
// text; in an attribute also the quote, and line breaks and tabs as character references, which
// a reader would otherwise turn into blanks.
enum class Escape { Text, Attribute };

bool append_escaped(std::string& out, PyObject* text, Escape how)
{
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    out.reserve(out.size() + static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        default: break;
        }
        if (how == Escape::Attribute) {
            switch (c) {
            case '"': out += "&quot;"; continue;
            case '\r': out += "&#13;"; continue;
            case '\n': out += "&#10;"; continue;
            case '\t': out += "&#09;"; continue;
            default: break;
            }
        }
        // The library writes the characters XML cannot carry as they are, into a file no reader
        // opens, or fails on a lone surrogate: such a text goes to the library's own save.
        if (!text::in_xml(c)) return false;
        text::append_utf8(out, c);
    }
    return true;
}

// The library marks a text that has blanks at an end around something else (the interpreter's
// `strip` finds them) as one whose blanks count: xml:space="preserve".
bool keeps_blanks(PyObject* text)
{
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t first = 0;
    while (first < length && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, first))) ++first;
    if (first == length) return false;  // blanks only: nothing else to keep them around
    return first > 0 || Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, length - 1));
}

void append_int(std::string& out, long long value)
{
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)error;
    out.append(buffer, end);
}

// A number as the library writes one: "%.16g" of the float (integers are made floats first).
void append_g16(std::string& out, double value)
{
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16);
    (void)error;
    out.append(buffer, end);
}

// A float cell's number. The library's 16 digits lose the last bit of a float that needs 17;
// such a float is written in the interpreter's shortest form that reads back exactly, every
// other one as the library writes it (so 88.0 is still "88", which the library reads back as
// an integer).
bool append_float(std::string& out, double value)
{
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16);
    (void)error;
    double back = 0;
    std::from_chars(buffer, end, back);
    if (std::memcmp(&back, &value, sizeof value) == 0) {
        out.append(buffer, end);
        return true;
    }
    char* shortest = PyOS_double_to_string(value, 'r', 0, 0, nullptr);
    if (!shortest) return false;
    out += shortest;
    PyMem_Free(shortest);
    return true;
}

// Column letters: 1 is A, 27 is AA.
void append_column(std::string& out, std::int32_t column)
{
    char letters[4];
    int n = 0;
    for (; column > 0; column = (column - 1) / 26) letters[n++] = static_cast<char>('A' + (column - 1) % 26);
    while (n) out += letters[--n];
}

// ---- zip ---------------------------------------------------------------------------------------

void put16(std::string& out, std::uint32_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint64_t value)
{
    put16(out, static_cast<std::uint32_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint32_t>((value >> 16) & 0xFFFF));
}

// The zip's largest size and offset without its 64-bit extension, which this writer leaves to
// the library.
constexpr std::uint64_t kLargest = 0xFFFFFFFFull;

// The moment of the save in the zip's own form (local time, as the library's archive writes it).
struct DosTime {
    std::uint32_t time;
    std::uint32_t date;
};

// The calendar fields of `moment`, in local time or in UTC.
std::tm calendar(std::time_t moment, bool in_local_time)
{
    std::tm fields{};
#ifdef _WIN32
    in_local_time ? localtime_s(&fields, &moment) : gmtime_s(&fields, &moment);
#else
    in_local_time ? localtime_r(&moment, &fields) : gmtime_r(&moment, &fields);
#endif
    return fields;
}

DosTime dos_now()
{
    const std::tm local = calendar(std::time(nullptr), true);
    int year = local.tm_year + 1900 < 1980 ? 1980 : local.tm_year + 1900;
    return {static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2)),
            static_cast<std::uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday)};
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size) {
        std::size_t chunk = size < (1u << 30) ? size : (1u << 30);
#ifdef _WIN32
        int written = _write(fd, data, static_cast<unsigned>(chunk));
#else
        ssize_t written = ::write(fd, data, chunk);
        if (written < 0 && errno == EINTR) continue;
#endif
        if (written < 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// ---- document properties -------------------------------------------------------------------

constexpr char kDc[] = "dc:";
constexpr char kCp[] = "cp:";

// The instance dictionary's value for `key`, borrowed; null when absent.
PyObject* field(PyObject* fields, const char* key)
{
    PyObject* name = py::name(key);
    return name ? PyDict_GetItemWithError(fields, name) : nullptr;
}

Ref fields_of(PyObject* object)
{
    return Ref::steal(PyObject_GenericGetDict(object, nullptr));
}

bool is_datetime(PyObject* value)
{
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    return PyDateTimeAPI && PyDateTime_CheckExact(value);
}

// A date-time as the library writes one: to the second, with "Z" (its times are UTC).
void append_datetime(std::string& out, PyObject* value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", PyDateTime_GET_YEAR(value),
                  PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value), PyDateTime_DATE_GET_HOUR(value),
                  PyDateTime_DATE_GET_MINUTE(value), PyDateTime_DATE_GET_SECOND(value));
    out += text;
}

// <prefix:tag>text</prefix:tag>, or <prefix:tag /> for an empty text.
bool append_text_element(std::string& out, const char* prefix, const char* tag, PyObject* text)
{
    out += '<';
    out += prefix;
    out += tag;
    if (PyUnicode_GET_LENGTH(text) == 0) {
        out += " />";
        return true;
    }
    if (keeps_blanks(text)) out += " xml:space=\"preserve\"";
    out += '>';
    if (!append_escaped(out, text, Escape::Text)) return false;
    out += "</";
    out += prefix;
    out += tag;
    out += '>';
    return true;
}

struct CoreField {
    const char* key;
    const char* prefix;
    enum { Text, Stamp, Time } kind;  // Stamp: a date-time the library marks as W3CDTF
};

// In the library's order of elements.
constexpr CoreField kCoreFields[] = {
    {"creator", kDc, CoreField::Text},        {"title", kDc, CoreField::Text},
    {"description", kDc, CoreField::Text},    {"subject", kDc, CoreField::Text},
    {"identifier", kDc, CoreField::Text},     {"language", kDc, CoreField::Text},
    {"created", "dcterms:", CoreField::Stamp}, {"modified", "dcterms:", CoreField::Stamp},
    {"lastModifiedBy", kCp, CoreField::Text}, {"category", kCp, CoreField::Text},
    {"contentStatus", kCp, CoreField::Text},  {"version", kCp, CoreField::Text},
    {"revision", kCp, CoreField::Text},       {"keywords", kCp, CoreField::Text},
    {"lastPrinted", kCp, CoreField::Time},
};

constexpr char kFormatId[] = "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}";

}  // namespace

bool prepare_writer()
{
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    return PyDateTimeAPI && zlib();
}

std::string cell_range(std::int32_t first_row, std::int32_t first_column, std::int32_t last_row,
                       std::int32_t last_column)
{
    if (!first_row) return "A1:A1";
    std::string out;
    append_column(out, first_column);
    append_int(out, first_row);
    out += ':';
    append_column(out, last_column);
    append_int(out, last_row);
    return out;
}

bool make_part(std::string_view name, std::string_view data, Part& out)
{
    Ref compressor = new_compressor();
    if (!compressor) return false;
    out.name = name;
    out.deflated.clear();
    out.size = data.size();
    out.crc = 0;
    return compress(compressor.get(), data, out.deflated) && end_stream(compressor.get(), out.deflated) &&
           crc32(data, out.crc);
}

Step encode_rows(std::string& out, const std::vector<const CellRecord*>& cells)
{
    std::int32_t open_row = 0;
    for (const CellRecord* each : cells) {
        const CellRecord& cell = *each;
        if (cell.row != open_row) {
            if (open_row) out += "</row>";
            out += "<row r=\"";
            append_int(out, cell.row);
            out += "\">";
            open_row = cell.row;
        }
        if (!cell.type) continue;  // an empty cell is no element; its row still is one
        out += "<c r=\"";
        append_column(out, cell.column);
        append_int(out, cell.row);
        PyObject* value = cell.value.get();
        switch (cell.type) {
        case 's':
        case 'e': {
            const bool text = cell.type == 's';
            out += text ? "\" t=\"inlineStr\"" : "\" t=\"e\"";
            if (PyUnicode_GET_LENGTH(value) == 0) {
                out += " />";
                break;
            }
            if (text) out += keeps_blanks(value) ? "><is><t xml:space=\"preserve\">" : "><is><t>";
            else out += "><v>";
            if (!append_escaped(out, value, Escape::Text)) return Step::declined("a text holds a character XML cannot carry");
            out += text ? "</t></is></c>" : "</v></c>";
            break;
        }
        case 'b':
            out += value == Py_True ? "\" t=\"b\"><v>1</v></c>" : "\" t=\"b\"><v>0</v></c>";
            break;
        default: {
            out += "\" t=\"n\"><v";
            if (PyFloat_CheckExact(value)) {
                double number = PyFloat_AS_DOUBLE(value);
                // The library writes no digits for these: an empty value.
                if (!std::isfinite(number)) {
                    out += " /></c>";
                    break;
                }
                out += '>';
                if (!append_float(out, number)) return Step::failed();
            }
            else {
                double number = PyLong_AsDouble(value);
                if (number == -1.0 && PyErr_Occurred()) {
                    // The library fails on it with this same error; that save says so.
                    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return Step::failed();
                    PyErr_Clear();
                    return Step::declined("an integer too large for a float");
                }
                out += '>';
                append_g16(out, number);
            }
            out += "</v></c>";
            break;
        }
        }
    }
    if (open_row) out += "</row>";
    return Step::done();
}

Step encode_core(std::string& out, PyObject* properties, const PropertyTypes& types)
{
    if (Py_TYPE(properties) != types.document) return Step::declined("document properties of another type");
    Ref fields = fields_of(properties);
    if (!fields) return Step::failed();
    PyObject* values[std::size(kCoreFields)];
    bool dublin_core = false;
    for (std::size_t i = 0; i < std::size(kCoreFields); ++i) {
        const CoreField& f = kCoreFields[i];
        values[i] = field(fields.get(), f.key);
        if (!values[i]) {
            if (PyErr_Occurred()) return Step::failed();
            return Step::declined("document properties without all their fields");
        }
        if (values[i] == Py_None) {
            // The library fails on a workbook without its creation time.
            if (f.kind == CoreField::Stamp) return Step::declined("document properties without a creation time");
            continue;
        }
        bool typed = f.kind == CoreField::Text ? exact_text(values[i]) : is_datetime(values[i]);
        if (!typed) return PyErr_Occurred() ? Step::failed() : Step::declined("a document property of another type");
        if (f.prefix == kDc) dublin_core = true;
    }
    out += "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\"";
    if (dublin_core) out += " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
    out += " xmlns:dcterms=\"http://purl.org/dc/terms/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
    for (std::size_t i = 0; i < std::size(kCoreFields); ++i) {
        const CoreField& f = kCoreFields[i];
        PyObject* value = values[i];
        if (value == Py_None) continue;
        if (f.kind == CoreField::Text) {
            if (!append_text_element(out, f.prefix, f.key, value))
                return Step::declined("a document property holds a character XML cannot carry");
            continue;
        }
        out += '<';
        out += f.prefix;
        out += f.key;
        out += f.kind == CoreField::Stamp ? " xsi:type=\"dcterms:W3CDTF\">" : ">";
        append_datetime(out, value);
        out += "</";
        out += f.prefix;
        out += f.key;
        out += '>';
    }
    out += "</cp:coreProperties>";
    return Step::done();
}

bool stamp_modified(PyObject* properties)
{
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return false;
    // The library's save stamps the time of the save, in UTC, into the workbook's properties.
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto micro = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    const std::tm utc = calendar(seconds, false);
    Ref stamp = Ref::steal(PyDateTime_FromDateAndTime(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                                      utc.tm_min, utc.tm_sec, static_cast<int>(micro)));
    if (!stamp) return false;
    // Straight into the instance's fields, where the library's descriptor keeps it: no Python
    // code runs while the save reads the workbook.
    Ref fields = fields_of(properties);
    return fields && py::set_item(fields.get(), "modified", stamp.get());
}

Step encode_custom(std::string& out, PyObject* custom, const PropertyTypes& types)
{
    if (Py_TYPE(custom) != types.custom_list) return Step::declined("custom properties of another type");
    Ref fields = fields_of(custom);
    if (!fields) return Step::failed();
    PyObject* list = field(fields.get(), "props");
    if (!list) return PyErr_Occurred() ? Step::failed() : Step::declined("custom properties without their list");
    if (!PyList_CheckExact(list)) return Step::declined("custom properties of another type");
    if (PyList_GET_SIZE(list) == 0) return Step::done();
    out += "<Properties xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\" "
           "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties\">";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* property = PyList_GET_ITEM(list, i);
        PyTypeObject* type = Py_TYPE(property);
        const char* tag = type == types.text      ? "lpwstr"
                          : type == types.integer ? "i4"
                          : type == types.real    ? "r8"
                          : type == types.boolean ? "bool"
                                                  : nullptr;
        if (!tag) return Step::declined("a custom property of a kind the writer does not write");
        Ref own = fields_of(property);
        if (!own) return Step::failed();
        PyObject* name = field(own.get(), "name");
        PyObject* value = name ? field(own.get(), "value") : nullptr;
        if (!value) return PyErr_Occurred() ? Step::failed() : Step::declined("a custom property without its value");
        if (!exact_text(name)) return Step::declined("a custom property whose name is no text");
        out += "<property name=\"";
        if (!append_escaped(out, name, Escape::Attribute))
            return Step::declined("a custom property's name holds a character XML cannot carry");
        out += "\" fmtid=\"";
        out += kFormatId;
        out += "\" pid=\"";
        append_int(out, i + 2);
        out += "\">";
        if (type == types.text) {
            if (value != Py_None && !exact_text(value)) return Step::declined("a text property of another type");
            if (value == Py_None || PyUnicode_GET_LENGTH(value) == 0) {
                out += "<vt:lpwstr />";
            }
            else {
                out += keeps_blanks(value) ? "<vt:lpwstr xml:space=\"preserve\">" : "<vt:lpwstr>";
                if (!append_escaped(out, value, Escape::Text))
                    return Step::declined("a custom property holds a character XML cannot carry");
                out += "</vt:lpwstr>";
            }
        }
        else if (type == types.boolean) {
            if (!PyBool_Check(value)) return Step::declined("a boolean property of another type");
            out += value == Py_True ? "<vt:bool>1</vt:bool>" : "<vt:bool>0</vt:bool>";
        }
        else {
            double number;
            if (type == types.integer) {
                if (!PyLong_CheckExact(value)) return Step::declined("an integer property of another type");
                number = PyLong_AsDouble(value);
                if (number == -1.0 && PyErr_Occurred()) {
                    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return Step::failed();
                    PyErr_Clear();
                    number = HUGE_VAL;
                }
                // From 10**16 on the library writes it in exponent form, which it cannot read back
                // as an integer.
                if (std::fabs(number) >= 1e16) return Step::declined("an integer property the library writes as a float");
            }
            else {
                if (!PyFloat_CheckExact(value)) return Step::declined("a float property of another type");
                number = PyFloat_AS_DOUBLE(value);
                if (!std::isfinite(number)) return Step::declined("a float property that is not finite");
            }
            out += type == types.integer ? "<vt:i4>" : "<vt:r8>";
            append_g16(out, number);
            out += type == types.integer ? "</vt:i4>" : "</vt:r8>";
        }
        out += "</property>";
    }
    out += "</Properties>";
    return Step::done();
}

bool SheetStream::restart()
{
    Ref compressor = new_compressor();
    if (!compressor) return false;
    compressor_ = std::move(compressor);
    deflated_.clear();
    crc_ = 0;
    length_ = 0;
    return true;
}

bool SheetStream::add(std::string_view xml)
{
    if (xml.empty()) return true;
    if (!compress(compressor_.get(), xml, deflated_) || !crc32(xml, crc_)) return false;
    length_ += xml.size();
    return true;
}

bool SheetStream::finish(std::string_view closing, std::string& end, std::uint32_t& crc,
                         std::uint64_t& length) const
{
    // zlib's deflateCopy: the copy ends the stream while the kept one can take more rows later.
    Ref copy = py::call_method(compressor_.get(), "copy");
    if (!copy || !compress(copy.get(), closing, end) || !end_stream(copy.get(), end)) return false;
    crc = crc_;
    if (!crc32(closing, crc)) return false;
    length = length_ + closing.size();
    return true;
}

void Package::entry(std::string_view name, std::uint32_t crc, std::uint64_t deflated, std::uint64_t size)
{
    if (!count_) {
        DosTime now = dos_now();
        dos_time_ = now.time;
        dos_date_ = now.date;
    }
    std::string& out = rows_ ? tail_ : head_;
    const std::uint64_t offset = offset_;
    auto header = [&](std::string& to, bool central) {
        put32(to, central ? 0x02014b50u : 0x04034b50u);
        if (central) put16(to, (3u << 8) | 20u);  // made on a Unix-like system, zip 2.0
        put16(to, 20);                           // needed to extract: 2.0, deflate
        put16(to, 0);                            // no flags: sizes known, ASCII names
        put16(to, 8);                            // deflate
        put16(to, dos_time_);
        put16(to, dos_date_);
        put32(to, crc);
        put32(to, deflated);
        put32(to, size);
        put16(to, static_cast<std::uint32_t>(name.size()));
        put16(to, 0);  // no extra field
        if (central) {
            put16(to, 0);                // no comment
            put16(to, 0);                // disk 0
            put16(to, 0);                // no internal attributes
            put32(to, 0600u << 16);      // a regular file readable and writable by its owner
            put32(to, offset);
        }
        to += name;
    };
    header(directory_, true);
    std::size_t before = out.size();
    header(out, false);
    offset_ += out.size() - before + deflated;
    ++count_;
}

void Package::add(const Part& part)
{
    entry(part.name, part.crc, part.deflated.size(), part.size);
    (rows_ ? tail_ : head_) += part.deflated;
}

Step Package::add_sheet(std::string_view name, std::string_view prolog, const SheetStream& rows, std::string_view end,
                        std::uint32_t crc, std::uint64_t length)
{
    // The prolog goes in as a stored deflate block, not final, so that the kept rows' own deflate
    // stream can follow it in the same entry: a stream is any sequence of blocks.
    if (prolog.size() > 0xFFFF) return Step::declined("a sheet prolog longer than one stored block");
    const std::uint64_t deflated = 5 + prolog.size() + rows.deflated().size() + end.size();
    const std::uint64_t size = prolog.size() + length;
    std::uint32_t prolog_crc = 0;
    if (!crc32(prolog, prolog_crc)) return Step::failed();
    // Room left for the parts after the sheet and the directory, a few kilobytes.
    if (size > kLargest || offset_ + deflated > kLargest - (1u << 20))
        return Step::declined("a sheet too large for a zip without its 64-bit extension");
    entry(name, crc32_combine(prolog_crc, crc, length), deflated, size);
    head_ += '\0';  // BFINAL 0, BTYPE 00: stored
    put16(head_, static_cast<std::uint32_t>(prolog.size()));
    put16(head_, static_cast<std::uint32_t>(~prolog.size() & 0xFFFF));
    head_ += prolog;
    rows_ = &rows;
    tail_ += end;
    return Step::done();
}

bool Package::write_to(int fd)
{
    std::string& out = rows_ ? tail_ : head_;
    const std::uint64_t directory_offset = offset_;
    out += directory_;
    put32(out, 0x06054b50u);  // the end of the central directory
    put16(out, 0);
    put16(out, 0);
    put16(out, count_);
    put16(out, count_);
    put32(out, directory_.size());
    put32(out, directory_offset);
    put16(out, 0);  // no comment

    // The rows are the kept stream's own bytes: no other save of this workbook runs meanwhile (the
    // caller makes sure), so the interpreter can serve other threads while the disk works.
    bool written = true;
    int error = 0;
    const std::string* kept = rows_ ? &rows_->deflated() : nullptr;
    Py_BEGIN_ALLOW_THREADS
    written = write_all(fd, head_.data(), head_.size()) && (!kept || write_all(fd, kept->data(), kept->size())) &&
              write_all(fd, tail_.data(), tail_.size());
    error = errno;
    Py_END_ALLOW_THREADS
    if (!written) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
    }
    return written;
}

}  // namespace workbook::native
