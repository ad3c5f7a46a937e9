// The sheet's cells read through the slots of the library's Cell, against the cells a workbook's
// earlier native saves encoded, and encoded as the library writes them. Nothing here runs Python
// code.
#pragma once

#include "common/ref.hpp"
#include "xlsx/step.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace native {

using xlsx::Step;

// The library's Cell as the writer reads it: its class, and where every Cell keeps each field (its
// __slots__, by the member descriptors' offsets), verified when the library is.
struct CellLayout {
    Ref cell_type;
    Ref style_array_type;
    Py_ssize_t row = 0, column = 0, value = 0, data_type = 0, style = 0, hyperlink = 0, comment = 0;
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

// How the sheet's cells stand against those already encoded.
struct CellWalk {
    bool rebuild = false;              // they differ: every cell is encoded again
    std::vector<CellRecord> cells;     // rebuild: every cell, in the dictionary's order; else the new ones
    std::vector<const CellRecord*> sorted;  // the same, by row then column
};

// Reads `cells` (the sheet's dictionary of cells) against `encoded` (the cells encoded so far, in
// the dictionary's order, their rows up to `last_row` closed). Declined for a cell the writer
// cannot write exactly.
Step walk_cells(const CellLayout& layout, PyObject* cells, const std::vector<CellRecord>& encoded,
                std::int32_t last_row, bool encoded_valid, CellWalk& walk);

// Appends the sheet XML of `cells`, sorted by row then column, whole rows each, as the library
// writes them.
Step encode_rows(std::string& out, const std::vector<const CellRecord*>& cells);

}  // namespace native
