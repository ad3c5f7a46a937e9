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
// Kept since the batch's outcomes are: a record without it is an earlier version's.
inline constexpr char kInputPathBytes[] = "vorlek input path bytes";
inline constexpr char kPortal[] = "vorlek portal";
inline constexpr char kGivenUp[] = "vorlek given up workbook";
inline constexpr char kGivenUpBytes[] = "vorlek given up workbook bytes";
inline constexpr char kOutcomePrefix[] = "vorlek outcome ";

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

// A path kept in two properties: `name` holds its text for a reader, every character XML cannot
// carry (a control character, a byte the file system's encoding does not decode) shown as U+FFFD,
// since the library's save would otherwise write a part no reader opens; `bytes_name` holds its
// bytes as the file system has them, in hex, which read back to the very same path.
[[nodiscard]] bool set_path(PyObject* custom, const char* name, const char* bytes_name, PyObject* path);
// The path set_path kept, from its bytes; where there are none (a record of an earlier version),
// the text of `name` as it stands. Empty, without an exception, when neither is there.
Ref path_of(PyObject* custom, const char* name, const char* bytes_name);

}  // namespace ledger
