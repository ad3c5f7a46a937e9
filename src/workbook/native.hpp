// The result workbook written into its new file: natively where that is exactly right, through
// the workbook's own save otherwise.
#pragma once

#include "common/ref.hpp"

namespace workbook {

// Writes `workbook` into a new file at `path` (a text or bytes path where no file is yet):
// natively when the writer can write what the library's own save would, byte for byte in every
// part a reader reads, through `workbook.save(path)` otherwise. False with an exception set.
bool write_workbook(PyObject* workbook, PyObject* path);

}  // namespace workbook
