// The result workbook: `init`, the result file a batch claims for itself, the append of a row
// with the rules for its text cells, and the save that never leaves a broken file behind.
#pragma once

#include "common/ref.hpp"

namespace workbook {

// The module function `init`: creates the workbook with its header row when `res_path` does not
// exist yet, and returns the workbook opened from it.
Ref init(PyObject* module, PyObject* res_path);

// A result workbook a batch claimed: how the claim ended, and the name it took.
struct [[nodiscard]] Claimed {
    py::Finished finished;
    Ref path;  // unless the claim failed
};

// Creates a new result workbook holding the header row under `res_path`, or, when another file
// already has that name, under the first free name "<res_path without .xlsx> (N).xlsx". The name
// is taken atomically: no two batches ever get the same file. A stop requested once it was taken
// waits in `finished` until the caller has noted the path.
Claimed claim(PyObject* module, PyObject* res_path);

// Puts a written `draft` (draft.hpp) under `path`, or, when another file has that name, under
// the first free "<path without .xlsx> (N).xlsx": never over a file, as a claim.
class Draft;
Claimed place_free(Draft& draft, PyObject* path);
// The name place_free tries `n`-th, from 1: `path` itself, then "<path without .xlsx> (N).xlsx".
Ref free_name_candidate(PyObject* path, Py_ssize_t n);

// Whether `sheet`, an openpyxl worksheet, can hold every value of `row` in a cell: Refused at the
// first value it cannot (a list, a tuple, a mapping or a set: the library would refuse it only
// once the cells before it were made); a sheet of another kind takes what it takes.
struct [[nodiscard]] Storable {
    enum Kind { Failed, All, Refused } kind;
    Py_ssize_t position = -1;  // for Refused
};
Storable first_unstorable(PyObject* sheet, PyObject* row);

// Appends `row` (a list the caller owns) to `sheet`: an exact list takes it as it is; an
// openpyxl worksheet gets its texts without the characters a workbook cannot store, and a text
// that a spreadsheet program would run as a formula as a text cell; any other sheet gets the
// row through its `append`.
bool append(PyObject* sheet, PyObject* row);

// One result file's turn in this process: the append of a row and the save after it run for one
// file at a time, so that no save puts an older sheet over a newer one. Files are told apart by
// their absolute, normalised paths; a target that names no file has no turn. A thread waiting
// for its turn lets the others run, and looks at the signals while it waits, so that Ctrl-C ends
// the wait; a thread that holds the turn of a file already takes it again at once.
class Turn {
public:
    Turn() = default;
    ~Turn();
    // False with an exception set: a signal handler raised while waiting, or `res_path` is no path.
    bool take(PyObject* res_path);
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    struct Lane* lane_ = nullptr;  // once this turn waits or holds
    bool holding_ = false;
};

// Told of a save just before it writes the workbook, so that what it records in the workbook goes
// into the very file the save writes.
class SaveObserver {
public:
    // False with an exception set, which ends the save before anything is written.
    virtual bool before_save(PyObject* workbook) = 0;

protected:
    ~SaveObserver() = default;
};

// `workbook.save(res_path)`, made safe when `res_path` names a file (text, bytes or a path
// object): the workbook is written to a new temporary file beside it, flushed to disk, and put
// in place in one rename, so the file at `res_path` is always a whole workbook. Any failure
// removes the temporary file and leaves the previous file as it was. A `res_path` of another
// kind goes to the workbook's `save` untouched. `observer`, if any, is told first. A stop
// requested once the new file is in place waits in the result until the caller has noted the save.
py::Finished save(PyObject* workbook, PyObject* res_path, SaveObserver* observer);

}  // namespace workbook
