// Writing a workbook to a file without ever leaving a half-written one at its name.
#pragma once

#include "common/ref.hpp"

namespace workbook {

// Whether `target` names a file: a text, bytes or a path object. -1 with an exception set.
int names_a_file(PyObject* target);

// A file the workbook was written to, beside the file it is meant for. The destructor removes it
// unless it has been put in place.
class Draft {
public:
    // `workbook.save(<temporary name beside path>)`, then the file flushed to disk. False with
    // an exception set on failure, the temporary file removed. `written()` tells whether the
    // save wrote anything at all.
    bool write(PyObject* workbook, PyObject* path);
    bool written() const noexcept { return written_; }

    // Puts the draft in place of `path`, whatever is there. A stop requested once the file is in
    // place goes to `late` and the draft counts as put in place.
    bool replace(PyObject* path, py::HeldStop& late);
    // Puts the draft at `path` only if no file has that name: 1 when done, 0 when the name is
    // taken, -1 with an exception set. A stop requested once the name is taken goes to `late`.
    int place_new(PyObject* path, py::HeldStop& late);

    Draft() = default;
    ~Draft();
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;

private:
    Ref path_;  // the temporary file, while it is ours to remove
    bool written_ = false;
};

}  // namespace workbook
