// The first column of an .xlsx input, read from the file's own parts: time and memory grow with
// the cells of that column and the shared texts they use, never with the extent the sheet
// declares or with the cells of the other columns.
#pragma once

#include "common/ref.hpp"

#include <vector>

namespace batch {

enum class [[nodiscard]] Reading {
    Failed,    // an exception is set
    Read,      // the column's values are in `cells`
    Declined,  // not an .xlsx as the spreadsheet library tells formats, or a workbook library
               // without what this reading takes: the caller reads the file its own way
};

// The values of the first column of the first worksheet of the input at `source`, in sheet
// order, each one what the spreadsheet library's read (no header, every cell an object, no
// missing-value texts) gives for that cell; empty cells and error cells, which give no number,
// left out.
Reading first_column(PyObject* source, std::vector<Ref>& cells);

}  // namespace batch
