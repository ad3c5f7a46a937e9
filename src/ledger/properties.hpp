// The record's keys among the result workbook's custom document properties, and how they are read
// and set through the workbook library's own property objects.
#pragma once

#include "common/ref.hpp"
#include "ledger/ledger.hpp"

namespace ledger {

inline constexpr char kBatch[] = "vorlek batch";
inline constexpr char kInputPath[] = "vorlek input path";
inline constexpr char kInputSize[] = "vorlek input size";
inline constexpr char kInputDigest[] = "vorlek input sha256";
inline constexpr char kNumbers[] = "vorlek numbers";
inline constexpr char kDone[] = "vorlek numbers done";
inline constexpr char kFinished[] = "vorlek finished";

// Whether `workbook` is exactly the workbook library's own Workbook: a subclass is a caller's
// own, which may save what it likes.
enum class [[nodiscard]] Own { Failed, Other, Own };
Own is_own(PyObject* workbook);

// The value of the property `name` of `custom` (a workbook's custom_doc_props) when it is of
// `type` exactly; empty, without an exception, when it is missing or of another type.
Ref value_of(PyObject* custom, const char* name, PyTypeObject* type);

// Sets the property `name` to `value`, making it of the library's class `kind` when it is new.
[[nodiscard]] bool set_property(PyObject* custom, const char* kind, const char* name, PyObject* value);
[[nodiscard]] bool set_count(PyObject* workbook, const char* name, Py_ssize_t count);

}  // namespace ledger
