// What the native writer knows of the workbook library, verified at run time: its classes and
// where a Cell keeps each field, its save as it ships (and, traced, everything that save reaches),
// and what it writes for a workbook in each state of settings the writer serves.
#pragma once

#include "common/ref.hpp"
#include "native/cells.hpp"
#include "native/properties.hpp"
#include "native/snapshot.hpp"
#include "native/trace.hpp"
#include "xlsx/archive.hpp"

#include <memory>
#include <string>
#include <vector>

namespace native {

// The openpyxl release whose classes, fields and output this writer was checked against.
inline constexpr char kVerifiedOpenpyxl[] = "3.1.5";

// What the library writes for a workbook in one state of its settings, kept to write the same.
struct Layout {
    std::vector<xlsx::Part> parts;  // in the library's order; the sheet, theme and properties named only
    std::string before_dimension;   // the sheet's XML up to its dimension element
    std::string after_dimension;    // from after it up to and including <sheetData>
    std::string closing;            // from </sheetData> to the end
};

// The states of settings the writer serves: a new workbook's, and one read back from the
// library's own file.
enum class Settings { New, ReadBack };
inline constexpr Settings kAllSettings[] = {Settings::New, Settings::ReadBack};

// One state of settings: the frozen settings of a workbook in it, and what the library writes for
// such a workbook, with and without custom document properties (the second made when first needed).
struct Reference {
    bool made = false;
    Snapshot settings;
    Layout plain;
    Layout with_custom;
    bool custom_made = false;
    Ref source;  // how to make one: None for a new workbook, else the file's bytes to read back
};

struct KnownLibrary {
    Ref openpyxl;
    Ref workbook_type;
    Ref worksheet_type;
    Ref print_area_type;
    Owners owners{};  // the three types above, for the settings' comparison
    CellLayout cells;
    PropertyClasses property_classes;
    PropertyTypes property_types{};  // the same classes, as the encoders compare them
    // The save as the library ships it: Workbook.save, the save_workbook it calls and the
    // ExcelWriter that one uses; and everything a traced save reached.
    Ref save;
    Ref workbook_globals;
    Ref save_workbook;
    Ref excel_globals;
    Ref excel_writer;
    std::unique_ptr<SaveTrace> trace;
    xlsx::Part default_theme;  // what the library writes for a workbook that read no theme
    Reference references[2];   // by Settings

    Reference& reference(Settings s) { return references[static_cast<int>(s)]; }
    const Reference& reference(Settings s) const { return references[static_cast<int>(s)]; }
};

// The library facts, verified at the first call. Done with `library` set; declined when this is
// no library the writer serves (another release, a save replaced), with `why`; failed with an
// exception set.
Step verified_library(const KnownLibrary*& library, std::string& why);

// What of the library's save, at any depth the trace reached, is no longer what it ships, as a
// reason; null when nothing is. Runs no Python code.
[[nodiscard]] const char* save_replaced(const KnownLibrary& library, PyObject* workbook);

// The reference of `settings` made (with its custom-properties layout when `custom`), or failed
// with an exception set; declined when the library's output is not what the writer knows.
Step make_reference(KnownLibrary& library, Settings settings, bool custom, std::string& why);

}  // namespace native
