// Parts of the package as XML, with the workbook library's serialiser's escapes, empty elements
// and numbers, so that every reader sees in a file written here what it sees in the library's own.
#include "xlsx/xml_writer.hpp"
#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace xlsx {
namespace {

// A float cell's number, by the 17-digit rule xml_writer.hpp names (so 88.0 is still "88", which
// the library reads back as an integer).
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

}  // namespace

// The escapes of the library's serialiser (the standard library's ElementTree): &, < and > in
// text; in an attribute also the quote, and line breaks and tabs as character references, which
// a reader would otherwise turn into blanks.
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

void append_g16(std::string& out, double value)
{
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16);
    (void)error;
    out.append(buffer, end);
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

Step Rows::cell(std::int32_t row, std::int32_t column, char type, PyObject* value)
{
    std::string& out = out_;
    if (row != open_row_) {
        if (open_row_) out += "</row>";
        out += "<row r=\"";
        append_int(out, row);
        out += "\">";
        open_row_ = row;
    }
    if (!type) return Step::done();  // an empty cell is no element; its row still is one
    out += "<c r=\"";
    append_column(out, column);
    append_int(out, row);
    switch (type) {
    case 's':
    case 'e': {
        const bool text = type == 's';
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
            // The library makes an integer a float first.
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
    return Step::done();
}

void Rows::close()
{
    if (open_row_) out_ += "</row>";
    open_row_ = 0;
}

}  // namespace xlsx
