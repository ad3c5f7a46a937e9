// The file object the library's own save writes its archive into: the draft's descriptor, which
// the draft alone opens and closes.
#pragma once

#include "common/ref.hpp"

namespace workbook {

// A file object that writes at the descriptor `fd` (an int object) and seeks in it, and never
// closes it. Null with an exception set.
Ref open_file(PyObject* fd);

// Parts `file` from its descriptor, which the draft is about to close: whatever is written to it
// afterwards goes nowhere. A save cut short leaves the library's archive behind, which writes its
// closing records whenever it is collected; they must never reach a descriptor number that was
// closed and given to another file meanwhile, nor fail because the file object was closed first.
void retire(PyObject* file);

}  // namespace workbook
