// The XML of a workbook's parts as the workbook library's serialiser writes it: its escapes, its
// numbers and its empty elements, and a sheet's rows of plain cells.
//
// One rule departs from the library on purpose: a float that needs 17 significant digits to read
// back exactly is written with them (the interpreter's shortest exact form), where the library
// writes 16 and a reader gets a neighbouring number. Every other value is written as it writes it.
#pragma once

#include "common/ref.hpp"
#include "xlsx/step.hpp"

#include <cstdint>
#include <string>

namespace xlsx {

// A text the writer reads as it is: exactly the interpreter's str, in its compact form (every
// text since 3.12; before, all but those a deprecated C call made).
inline bool exact_text(PyObject* o)
{
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o);
#else
    return PyUnicode_CheckExact(o);
#endif
}

// The escapes of element text, and those of an attribute's value.
enum class Escape { Text, Attribute };

// `text` escaped into `out`; false, with `out` partly written, when it holds a character XML
// cannot carry (the library writes such a text into a file no reader opens).
[[nodiscard]] bool append_escaped(std::string& out, PyObject* text, Escape how);

// Whether the library marks `text` as one whose blanks count (xml:space="preserve").
bool keeps_blanks(PyObject* text);

void append_int(std::string& out, long long value);
// A number as the library writes one: "%.16g" of the float.
void append_g16(std::string& out, double value);

// The sheet's dimension as the library writes it: "A1:L20", or "A1:A1" for a sheet without cells.
std::string cell_range(std::int32_t first_row, std::int32_t first_column, std::int32_t last_row,
                       std::int32_t last_column);

// A sheet's rows as the library writes them, appended to `out` cell by cell, in row then column
// order: a cell's type is 's' (a text), 'e' (an error code), 'n' (a number), 'b' (a boolean), or
// 0 for an empty cell, whose row is written all the same.
class Rows {
public:
    explicit Rows(std::string& out) : out_(out) {}
    // Declined when a text holds a character XML cannot carry (the library writes a file that
    // does not open, or fails) or an integer is too large for a float (it fails).
    Step cell(std::int32_t row, std::int32_t column, char type, PyObject* value);
    // Ends the last row.
    void close();

private:
    std::string& out_;
    std::int32_t open_row_ = 0;
};

}  // namespace xlsx
