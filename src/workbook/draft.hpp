// Writing a workbook to a file without ever leaving a half-written one at its name.
#pragma once

#include "common/ref.hpp"

namespace workbook {

// Whether `target` names a file: a text, bytes or a path object. -1 with an exception set.
int names_a_file(PyObject* target);

// What a workbook's save left for a draft.
enum class [[nodiscard]] Drafted {
    Failed,   // an exception is set; the temporary file is removed
    Nothing,  // the save wrote no file, or an empty one: nothing to put in place
    Written,  // a whole file, flushed to disk
};

// A file the workbook was written to, beside the file it is meant for. The destructor removes it
// unless it has been put in place.
class Draft {
public:
    // The workbook written to a temporary name beside `path` (natively or by its own `save`:
    // see native.hpp), then the file flushed to disk.
    Drafted write(PyObject* workbook, PyObject* path);

    // Puts the written draft in place of `path`, whatever is there.
    py::Finished replace(PyObject* path);
    // Puts the written draft at `path` only if no file has that name: failed with the system's
    // FileExistsError when one has.
    py::Finished place_new(PyObject* path);

    Draft() = default;
    ~Draft();
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;

private:
    Ref path_;  // the temporary file, while it is ours to remove
};

}  // namespace workbook
