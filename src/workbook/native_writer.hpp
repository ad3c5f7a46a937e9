// The native writer of the result workbook: the sheet's rows encoded as the workbook library
// encodes them and compressed once, kept for the next save, and the `.xlsx` package around them
// written whole into a file the caller opened.
#pragma once

#include "common/ref.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace workbook::native {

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

// How a step of a save ended: done; declined, the workbook's own save being the one to use
// (`why` says what the writer cannot write exactly); failed, with an exception set.
struct Step {
    enum Kind { Done, Declined, Failed };
    Kind kind;
    const char* why = nullptr;

    static Step done() { return {Done}; }
    static Step declined(const char* why) { return {Declined, why}; }
    static Step failed() { return {Failed}; }
};

// One cell the writer encodes. Its value, its key in the sheet's dictionary and its type text are
// held, so that an object at the same address later is this very object, with the same content
// (texts, numbers and the key's tuple of numbers cannot change in place).
struct CellRecord {
    Ref value;
    Ref key;
    Ref kind;  // the cell's data_type text
    PyObject* row_number;     // the key's two numbers, alive as long as the key is held
    PyObject* column_number;
    std::int32_t row;
    std::int32_t column;
    char type;  // 's' text, 'e' error code, 'n' number, 'b' boolean; 0 for an empty cell
};

// A part of the package, compressed.
struct Part {
    std::string name;
    std::string deflated;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // before compression
};

// What the writer takes from the interpreter (its zlib and datetime modules), taken before a save
// reads the workbook, which runs no Python code. False with an exception set.
bool prepare_writer();

// `data` compressed as a part named `name`. False with an exception set.
bool make_part(std::string_view name, std::string_view data, Part& out);

// Appends the sheet XML of `cells`, sorted by row then column, whole rows each, as the library
// writes them. Declined when a text holds a character XML cannot carry (the library writes a
// file that does not open, or fails) or an integer is too large for a float (it fails).
Step encode_rows(std::string& out, const std::vector<const CellRecord*>& cells);

// The sheet's dimension as the library writes it: "A1:L20", or "A1:A1" for a sheet without cells.
std::string cell_range(std::int32_t first_row, std::int32_t first_column, std::int32_t last_row,
                       std::int32_t last_column);

// The types of the document properties the writer serialises, each the library's own.
struct PropertyTypes {
    PyTypeObject* document;     // DocumentProperties
    PyTypeObject* custom_list;  // CustomPropertyList
    PyTypeObject* text;         // StringProperty
    PyTypeObject* integer;      // IntProperty
    PyTypeObject* real;         // FloatProperty
    PyTypeObject* boolean;      // BoolProperty
};

// docProps/core.xml for `properties`, as the library writes it. Declined for anything but the
// library's own properties object of texts and date-times.
Step encode_core(std::string& out, PyObject* properties, const PropertyTypes& types);

// Stamps `properties` (the library's own) with the time of this save, as the library's save does.
bool stamp_modified(PyObject* properties);

// docProps/custom.xml for `custom` (empty `out` when it holds no property), as the library
// writes it. Declined for anything but texts, integers the library writes exactly, finite
// floats and booleans.
Step encode_custom(std::string& out, PyObject* custom, const PropertyTypes& types);

// The sheet's rows, encoded and compressed so far: the part of the sheet a save does not redo.
class SheetStream {
public:
    // Starts over with no rows.
    bool restart();
    // Adds the encoded rows `xml` after those already in.
    bool add(std::string_view xml);
    // The stream's end on a copy of its compressor, so that the kept one can go on: the
    // compressed end, with `closing` (the XML after the rows), into `end`; the CRC-32 and length
    // of the rows and `closing` together.
    bool finish(std::string_view closing, std::string& end, std::uint32_t& crc, std::uint64_t& length) const;

    bool started() const noexcept { return static_cast<bool>(compressor_); }
    const std::string& deflated() const noexcept { return deflated_; }
    std::uint64_t length() const noexcept { return length_; }

private:
    Ref compressor_;
    std::string deflated_;  // every byte the compressor has given so far
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
};

// The `.xlsx` package of one save: its parts in order, the sheet among them as a fresh prolog
// followed by the kept rows and their end, with the zip's headers and directory made fresh.
// Written in one go into a file the caller opened.
class Package {
public:
    void add(const Part& part);
    // The sheet: `prolog` (the XML before its first row, stored as it is), then the rows and
    // `end` as `rows` gives them (`crc` and `length` those of the rows and their end). `rows`
    // must outlive the package. Declined for a sheet that needs the zip's 64-bit extension.
    Step add_sheet(std::string_view name, std::string_view prolog, const SheetStream& rows, std::string_view end,
                   std::uint32_t crc, std::uint64_t length);
    // False with an exception set when the file could not be written.
    bool write_to(int fd);

private:
    void entry(std::string_view name, std::uint32_t crc, std::uint64_t deflated, std::uint64_t size);

    std::string head_;       // the package up to the kept rows
    const SheetStream* rows_ = nullptr;
    std::string tail_;       // the package after them
    std::string directory_;  // the central directory's entries so far
    std::uint64_t offset_ = 0;
    std::uint16_t count_ = 0;
    std::uint32_t dos_time_ = 0;  // the moment of the save, local time, as the zip keeps it
    std::uint32_t dos_date_ = 0;
};

}  // namespace workbook::native
