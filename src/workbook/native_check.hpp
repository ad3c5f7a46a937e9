// What the native writer knows of the workbook library, verified at run time, and the checks
// that a workbook is one it can write exactly: the library's own objects, settings as a new or
// freshly opened workbook has them, and cells of plain values whose kept encoding still holds.
#pragma once

#include "common/ref.hpp"
#include "workbook/native_writer.hpp"

#include <memory>
#include <string>
#include <vector>

namespace workbook::native {

// The openpyxl release whose classes, fields and output this writer was checked against.
inline constexpr char kVerifiedOpenpyxl[] = "3.1.5";

struct Node;  // a frozen copy of a workbook's settings, to compare others with

// What the library writes for a workbook in one state of its settings, kept to write the same.
struct Layout {
    std::vector<Part> parts;  // in the library's order; the sheet, theme and properties named only
    std::string before_dimension;  // the sheet's XML up to its dimension element
    std::string after_dimension;   // from after it up to and including <sheetData>
    std::string closing;           // from </sheetData> to the end
};

// One state of settings the writer serves: a new workbook's, or one read back from the
// library's file. The layout with custom document properties is made when first needed.
struct Reference {
    std::unique_ptr<Node> workbook;   // the workbook's fields
    std::unique_ptr<Node> worksheet;  // its sheet's fields
    Layout plain;
    Layout with_custom;
    bool custom_made = false;
    Ref source;  // how to make one: None for a new workbook, else the file's bytes to read back
};

struct Library {
    Ref openpyxl;
    Ref workbook_type;
    Ref worksheet_type;
    Ref cell_type;
    Ref style_array_type;
    Ref print_area_type;
    Ref property_types_kept[6];
    PropertyTypes property_types{};
    // Where Cell keeps each field (its __slots__): the member descriptors' offsets.
    Py_ssize_t row = 0, column = 0, value = 0, data_type = 0, style = 0, hyperlink = 0, comment = 0;
    // The save as the library ships it: Workbook.save, the save_workbook it calls and the
    // ExcelWriter that one uses, with each of its functions.
    Ref save;
    Ref workbook_globals;
    Ref save_workbook;
    Ref excel_globals;
    Ref excel_writer;
    std::vector<std::pair<Ref, Ref>> writer_functions;
    Part default_theme;  // what the library writes for a workbook that read no theme
    Reference references[2];  // a new workbook's settings, then a read-back one's
    bool made[2] = {false, false};
};

// The library facts, verified at the first call. Done with `library` set; declined when this is
// no library the writer serves (another release, a save replaced), with `why`; failed with an
// exception set.
Step verified_library(const Library*& library, std::string& why);

// Whether the library's save is still the one it ships, and the module's namespace still binds
// the library under `openpyxl`.
const char* save_replaced(const Library& library, PyObject* workbook);

// Reference `index` made (with its custom-properties layout when `custom`), or failed with an
// exception set; declined when the library's output is not what the writer knows.
Step reference(Library& library, int index, bool custom, std::string& why);

// 1 when `workbook` (the library's own) and `worksheet` (its only sheet) hold the settings of
// `reference`, 0 when not (`why` names the first field that differs), -1 with an exception set.
// Nothing here runs Python code.
int same_settings(const Library& library, const Reference& reference, PyObject* workbook, PyObject* worksheet,
                  std::string& why);

// How the sheet's cells stand against what the kept encoding holds.
struct CellWalk {
    bool rebuild = false;              // they differ: every cell is encoded again
    std::vector<CellRecord> cells;     // rebuild: every cell, in the dictionary's order; else the new ones
    std::vector<const CellRecord*> sorted;  // the same, by row then column
};

// Reads `cells` (the sheet's dictionary of cells) against `kept` (the cells encoded so far, in
// the dictionary's order, their rows up to `last_row` closed). Declined for a cell the writer
// cannot write exactly. Nothing here runs Python code.
Step walk_cells(const Library& library, PyObject* cells, const std::vector<CellRecord>& kept, std::int32_t last_row,
                bool kept_valid, CellWalk& walk);

}  // namespace workbook::native
