// A frozen copy of a workbook's settings: every field the library's save reads as it is, down to
// the immutable values, and the comparison of another workbook's settings with it. The comparison
// runs no Python code: it reads fields, items and entries in C, and date-times by their fields.
#pragma once

#include "common/ref.hpp"
#include "xlsx/step.hpp"

#include <memory>
#include <string>

namespace native {

using xlsx::Step;

// The types of the objects some of whose fields a save does not read as they are.
struct Owners {
    PyTypeObject* workbook;
    PyTypeObject* worksheet;
    PyTypeObject* print_area;
};

// Whether instances of `type` carry a dictionary of fields (a Cell's are its slots alone).
bool has_instance_fields(PyTypeObject* type);

// Whether every key of `dictionary` is an exact text. A text is looked up in such a dictionary by
// comparing texts in C; a key of another type whose hash matched would have its own __eq__ run.
bool text_keys_only(PyObject* dictionary);

// The instance fields of `object`, in which its fields are then looked up without running any
// code: declined when a name among them is no exact text.
Step own_fields(PyObject* object, Ref& fields);

// How a comparison ended.
enum class [[nodiscard]] Match { Failed, Differs, Same };

struct Node;

class Snapshot {
public:
    Snapshot();
    ~Snapshot();
    Snapshot(Snapshot&&) noexcept;
    Snapshot& operator=(Snapshot&&) noexcept;

    // Freezes `workbook` and `worksheet` (its only sheet). Declined for a setting of a kind the
    // comparison does not read.
    Step take(const Owners& owners, PyObject* workbook, PyObject* worksheet);
    // Whether `workbook` and `worksheet` hold the frozen settings; on Differs, `why` names the
    // first field that differs.
    Match compare(const Owners& owners, PyObject* workbook, PyObject* worksheet, std::string& why) const;

private:
    std::unique_ptr<Node> workbook_;
    std::unique_ptr<Node> worksheet_;
};

}  // namespace native
