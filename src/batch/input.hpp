// The input spreadsheet of a batch: the checks on its path and the phone list read from it.
#pragma once

#include "common/ref.hpp"

#include <vector>

namespace batch {

// The input path is what the agent has to fix, so an error about it names that path, and comes
// right after it was typed: before the cookie is asked for and before any result exists, so that
// a mistyped name costs nothing and leaves nothing behind (a folder typed for the input would
// otherwise put a result beside that folder, at the root of the disk for "/tmp"). With the pandas
// the load imported, the input must be a regular file whose first bytes may be a workbook's: a
// pipe or a device is refused without waiting on it, and a text file, a web page or an empty file
// without the spreadsheet library. With a `pd` of the caller's, which may read what no file
// holds, a path that names no file is passed on to it, as long as its folder exists. When it is
// refused, `what` is what the input is, by the id of the record's vorlek_what, or null for a name
// that is missing or a folder, which the error's kind tells.
bool input_can_be_read(PyObject* module, PyObject* source, const char*& what);

// What the input that the spreadsheet library could not read is, by the id of the record's
// vorlek_what; null where it cannot be told. Looked at without waiting on it, and with the
// pending error left as it is.
const char* what_input_is(PyObject* source);

// The first column's cells of the input's first sheet as text, in sheet order, as the file
// stores them; missing and blank cells left out. An error reading the file names the input.
bool read_phones(PyObject* module, PyObject* source, std::vector<Ref>& phones);

}  // namespace batch
