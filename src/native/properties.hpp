// A workbook's document properties written as the workbook library writes them, read from the
// library's own property objects.
#pragma once

#include "common/ref.hpp"
#include "xlsx/step.hpp"

#include <string>
#include <vector>

namespace native {

using xlsx::Step;

// The classes of the document properties the writer serialises, each the library's own, held.
struct PropertyClasses {
    Ref document;
    Ref custom_list;
    Ref text;
    Ref integer;
    Ref real;
    Ref boolean;
};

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

// Stamps `properties` (the library's own) with the time of this save, as the library's save does;
// the time it held goes to `replaced`, for the caller to drop once nothing is being read. Declined
// for a time whose going could run code.
Step stamp_modified(PyObject* properties, std::vector<Ref>& replaced);

// docProps/custom.xml for `custom` (empty `out` when it holds no property), as the library
// writes it. Declined for anything but texts, integers the library writes exactly, finite
// floats and booleans.
Step encode_custom(std::string& out, PyObject* custom, const PropertyTypes& types);

}  // namespace native
